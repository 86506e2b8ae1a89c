// The page's side of the command channel: one call is a message {command, args} to the native
// handler, answered with {ok: true, value} or {ok: false, error}. A command's own error rejects
// with that error value as it is (a string or a record, never an Error object); a failure of the
// channel itself rejects with an Error.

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

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = testBridge ?? nativeBridge();
  if (!bridge) throw new Error("The Quillo desktop bridge is not available in this page.");
  // An argument left out and one given as null mean the same; undefined never reaches the wire.
  const sent: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) sent[k] = v;
  const answer = await bridge.postMessage({ command, args: sent });
  if (!answer || typeof answer !== "object" || !("ok" in answer)) {
    throw new Error(`The answer to ${command} was not understood.`);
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
