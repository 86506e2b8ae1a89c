// The error pages throw when a command answered with an error, and the helpers that read it.
import type { CommandResult } from "./bridge";

export const COMMAND_ERROR_FALLBACK = "Quillo desktop could not complete that action.";

function messageOf(detail: unknown): string {
  if (typeof detail === "string") return detail;
  if (detail !== null && typeof detail === "object" && typeof (detail as { message?: unknown }).message === "string") {
    return (detail as { message: string }).message;
  }
  return COMMAND_ERROR_FALLBACK;
}

export class CommandError extends Error {
  readonly detail: unknown;
  constructor(detail: unknown) {
    super(messageOf(detail));
    this.name = "CommandError";
    this.detail = detail;
  }
}

// Returns the data of an "ok" answer; throws a CommandError for an "error" answer. A failure of
// the call itself (a rejected promise) passes through unchanged.
export async function unwrapCommand<T, E>(answer: CommandResult<T, E> | Promise<CommandResult<T, E>>): Promise<T> {
  const r = await answer;
  if (r.status === "error") throw new CommandError(r.error);
  return r.data;
}
export const unwrapCommandResult = unwrapCommand;

// The record error's kind ("portBusy", "webSignInRequired", "failed"), or null.
export function commandErrorKind(error: unknown): string | null {
  if (!(error instanceof CommandError)) return null;
  const d = error.detail;
  if (d !== null && typeof d === "object" && typeof (d as { kind?: unknown }).kind === "string") {
    return (d as { kind: string }).kind;
  }
  return null;
}

export function errorMessage(error: unknown, fallback: string = COMMAND_ERROR_FALLBACK): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return fallback;
}

// The text to show for a failure of any kind: an Error's message, a command's error text, or the
// fallback when that text is empty.
export function failureText(error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : messageOf(error);
  return text.trim() === "" ? fallback : text;
}
