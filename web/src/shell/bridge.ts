// The page's side of the command channel: one call is a message {command, args} to the native
// handler, answered with {ok: true, value} or {ok: false, error}. A command's own error rejects
// with that error value as it is (a string or a record, never an Error object); a failure of the
// channel itself rejects with an Error.

import { CommandError } from "./errors";

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type CommandResult<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface Bridge {
  postMessage(message: { command: string; args: Record<string, unknown> }): Promise<Answer>;
}

let testBridge: Bridge | null = null;

// Tests plug a fake channel in here (null restores the native one).
export function setBridgeForTests(bridge: Bridge | null): void {
  testBridge = bridge;
}

function nativeBridge(): Bridge | null {
  const w = window as unknown as { webkit?: { messageHandlers?: { quillo?: Bridge } } };
  return w.webkit?.messageHandlers?.quillo ?? null;
}

// Commands that carry bytes: the argument sent as the request body (null: none), and whether the
// answer is bytes. In the desktop they go as a request to our own scheme, which carries bytes as
// they are instead of as JSON numbers.
const byteCommands: Record<string, { body: string | null; bytesAnswer: boolean }> = {
  zoom_read_range: { body: null, bytesAnswer: true },
  zoom_export_append: { body: "bytes", bytesAnswer: false },
};

export const bridgePath = "/__bridge/";

function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return Uint8Array.from(value as ArrayLike<number>);
}

function understood(command: string, answer: unknown): Answer {
  if (!answer || typeof answer !== "object" || !("ok" in answer)) {
    throw new Error(`The answer to ${command} was not understood.`);
  }
  return answer as Answer;
}

async function invokeOverScheme(
  command: string,
  sent: Record<string, unknown>,
  spec: { body: string | null },
): Promise<Answer> {
  const args = { ...sent };
  let body: BodyInit | undefined;
  if (spec.body !== null && spec.body in args) {
    body = asBytes(args[spec.body]) as Uint8Array<ArrayBuffer>;
    delete args[spec.body];
  }
  const url = `${bridgePath}${command}?args=${encodeURIComponent(JSON.stringify(args))}`;
  let response: Response;
  try {
    response = await fetch(url, { method: "POST", body, cache: "no-store" });
  } catch (e) {
    throw new Error(`The call ${command} did not reach the desktop: ${String(e)}`);
  }
  if ((response.headers.get("Content-Type") ?? "").startsWith("application/octet-stream")) {
    return { ok: true, value: new Uint8Array(await response.arrayBuffer()) };
  }
  return understood(command, await response.json());
}

// Tells the shell that this page's user interface is up, which is not a command: the first
// window's word lets the hidden windows' pages load. Nothing waits for the answer.
export function announceMounted(): void {
  const bridge = (testBridge ?? nativeBridge()) as { postMessage(message: { shell: "mounted" }): Promise<unknown> } | null;
  bridge?.postMessage({ shell: "mounted" }).catch(() => undefined);
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = testBridge ?? nativeBridge();
  if (!bridge) throw new Error("The Quillo desktop bridge is not available in this page.");
  // An argument left out and one given as null mean the same; undefined never reaches the wire.
  const sent: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) sent[k] = v;
  const bytes = byteCommands[command];
  let answer: Answer;
  if (bytes && !testBridge) {
    answer = await invokeOverScheme(command, sent, bytes);
  } else {
    // The message channel carries bytes as arrays of numbers.
    if (bytes?.body && bytes.body in sent) sent[bytes.body] = Array.from(asBytes(sent[bytes.body]));
    answer = understood(command, await bridge.postMessage({ command, args: sent }));
    if (answer.ok && bytes?.bytesAnswer && !(answer.value instanceof Uint8Array)) {
      answer = { ok: true, value: asBytes(answer.value) };
    }
  }
  if (answer.ok) return answer.value as T;
  throw answer.error;
}

// A result command: its error becomes the "error" answer; an Error (the channel failed) is
// thrown on unchanged.
export async function wrapResult<T, E>(call: Promise<T>): Promise<CommandResult<T, E>> {
  try {
    return { status: "ok", data: await call };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}

// An unwrapped command: an error answer is thrown as a CommandError carrying its text.
export async function invokeUnwrapped<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new CommandError(e);
  }
}
