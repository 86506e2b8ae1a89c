// A stand-in for the desktop program's end of the command channel, for Vitest and for the
// Playwright pages: scripted answers per command, every call recorded, events pushed to the page.
//
// installFakeBridge runs inside the page (Playwright hands it to addInitScript), so it uses
// nothing from outside its own body.

export type FakeAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface FakeBridgeScript {
  // Answer per command; a list is used up in order and its last answer repeats.
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  // Milliseconds before a command's answer arrives; a list is used up call by call and its last
  // delay repeats, so a later call can be answered first.
  delays?: Record<string, number | number[]>;
  // Answer to a command without a scripted one; null gives the error "command X not found".
  fallback?: FakeAnswer | null;
  // Answers chosen by one argument (a dotted path such as "request.cursor", its value as JSON
  // text), for commands asked the same thing many times, as a list page by its cursor.
  keyed?: Record<string, { path: string; answers: Record<string, FakeAnswer> }>;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  window: string | null;
}

export interface FakeBridgeHandle {
  calls: FakeCall[];
  // The page's word to the shell that its user interface is up (not a command), in order.
  mounted: (string | null)[];
  answer(command: string, answer: FakeAnswer | FakeAnswer[]): void;
  // Replaces the keyed answer for one argument value (as JSON text).
  answerKeyed(command: string, key: string, answer: FakeAnswer): void;
  push(event: string, payload?: unknown): void;
  callsOf(command: string): FakeCall[];
}

// What every page of the shell asks while it starts; tests add to or override these.
export const STARTUP_ANSWERS: Record<string, FakeAnswer> = {
  get_desktop_context: {
    ok: true,
    value: { webUrl: "https://quillo.app", recordingCommand: "quillo-capture record --until-stopped --upload" },
  },
  analytics_state_apply: { ok: true, value: { changed: false, state: {} } },
  analytics_state_read: { ok: true, value: {} },
  append_debug_logs: { ok: true, value: null },
};

export function ok(value: unknown = null): FakeAnswer {
  return { ok: true, value };
}

export function fail(error: unknown): FakeAnswer {
  return { ok: false, error };
}

export function installFakeBridge(script: FakeBridgeScript): FakeBridgeHandle {
  const answers: Record<string, FakeAnswer[]> = {};
  const calls: FakeCall[] = [];
  const mounted: (string | null)[] = [];
  const set = (command: string, a: FakeAnswer | FakeAnswer[]) => {
    answers[command] = Array.isArray(a) ? a.slice() : [a];
  };
  for (const [command, a] of Object.entries(script.answers ?? {})) set(command, a);
  const windowLabel = () => new URLSearchParams(window.location.search).get("window");
  const handle: FakeBridgeHandle = {
    calls,
    mounted,
    answer: set,
    callsOf: (command) => calls.filter((c) => c.command === command),
    answerKeyed(command, key, answer) {
      const keyed = script.keyed?.[command];
      if (keyed) keyed.answers[key] = answer;
    },
    push(event, payload = null) {
      window.dispatchEvent(new CustomEvent("quillo:event", { detail: { event, payload } }));
    },
  };
  const bridge = {
    postMessage(message: { command: string; args: Record<string, unknown> } | { shell: "mounted" }): Promise<FakeAnswer> {
      if ("shell" in message) {
        mounted.push(windowLabel());
        return Promise.resolve({ ok: true, value: null });
      }
      const args = JSON.parse(JSON.stringify(message.args ?? {})) as Record<string, unknown>;
      calls.push({ command: message.command, args, window: windowLabel() });
      const list = answers[message.command];
      const keyed = script.keyed?.[message.command];
      const keyValue = keyed
        ? JSON.stringify(keyed.path.split(".").reduce<unknown>((v, k) => (v as Record<string, unknown> | null)?.[k] ?? null, args))
        : undefined;
      let answer: FakeAnswer;
      if (keyed && keyValue !== undefined && keyed.answers[keyValue]) answer = keyed.answers[keyValue]!;
      else if (list && list.length > 0) answer = list.length > 1 ? list.shift()! : list[0]!;
      else if (script.fallback !== undefined && script.fallback !== null) answer = script.fallback;
      else answer = { ok: false, error: `command ${message.command} not found` };
      const planned = script.delays?.[message.command] ?? 0;
      const delay = Array.isArray(planned) ? (planned.length > 1 ? planned.shift()! : (planned[0] ?? 0)) : planned;
      return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(JSON.stringify(answer)) as FakeAnswer), delay));
    },
  };
  const w = window as unknown as {
    webkit?: { messageHandlers?: Record<string, unknown> };
    __quilloFakeBridge?: FakeBridgeHandle;
  };
  w.webkit = { ...(w.webkit ?? {}), messageHandlers: { ...(w.webkit?.messageHandlers ?? {}), quillo: bridge } };
  w.__quilloFakeBridge = handle;
  return handle;
}

// For Vitest: the start-up answers plus the test's own, installed on the test's window.
export function fakeBridge(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, rest: Omit<FakeBridgeScript, "answers"> = {}): FakeBridgeHandle {
  return installFakeBridge({ ...rest, answers: { ...STARTUP_ANSWERS, ...answers } });
}
