// The page shell's command surface, in one import.
export { commands, commands as commandBindings, commandNames, events, events as typedEvents } from "./generated/commands";
export type { CommandName } from "./generated/commands";
export { invoke, invokeUnwrapped, wrapResult, setBridgeForTests, type CommandResult, type JsonValue } from "./bridge";
export { CommandError, COMMAND_ERROR_FALLBACK, commandErrorKind, errorMessage, failureText, unwrapCommand, unwrapCommandResult } from "./errors";
export { currentWindow, emit, emitTo, listen, listenerGroup, listenUntilCleanup, once, typedEvent } from "./events";
export type { EventHandler, ListenerGroup, QuilloEvent, UnlistenFn, WindowHandle } from "./events";
export { DEFAULT_DESKTOP_CONTEXT, useDesktopContext, type DesktopContext } from "./desktopContext";
export { isMac } from "./platform";
export { WindowRouter } from "./WindowRouter";
