// The onboarding answer and the setup checklist's dismissal, shared by all windows through web
// storage. Another window's write is taken in on the next refresh.

export type Intent = "bug_reports" | "product_demos" | "tutorials" | "screenshots";

export interface IntentRecord {
  answered: boolean;
  intent: Intent | null;
  setupDismissed: boolean;
}

export const INTENT_KEY = "quillo.intent";
export const INTENTS: readonly Intent[] = ["bug_reports", "product_demos", "tutorials", "screenshots"];
const ABSENT: IntentRecord = { answered: false, intent: null, setupDismissed: false };

export function parseIntentRecord(text: string | null): IntentRecord {
  if (text === null) return ABSENT;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return ABSENT;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return ABSENT;
  const v = value as Record<string, unknown>;
  return {
    answered: v.answered === true,
    intent: typeof v.intent === "string" && (INTENTS as readonly string[]).includes(v.intent) ? (v.intent as Intent) : null,
    setupDismissed: v.setupDismissed === true,
  };
}

export interface IntentStore {
  get(): IntentRecord;
  subscribe(listener: () => void): () => void;
  refresh(): void;
  update(patch: Partial<IntentRecord>): void;
}

export function createIntentStore(storage: () => Storage = () => localStorage): IntentStore {
  let cached: IntentRecord | null = null;
  const listeners = new Set<() => void>();
  const read = () => {
    try {
      return parseIntentRecord(storage().getItem(INTENT_KEY));
    } catch {
      return ABSENT;
    }
  };
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  const get = () => (cached ??= read());
  return {
    get,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh() {
      const before = get();
      const fresh = read();
      if (before.answered !== fresh.answered || before.intent !== fresh.intent || before.setupDismissed !== fresh.setupDismissed) {
        cached = fresh;
        notify();
      }
    },
    update(patch) {
      cached = { ...get(), ...patch };
      try {
        storage().setItem(INTENT_KEY, JSON.stringify(cached));
      } catch {
        // The answer still holds for this page.
      }
      notify();
    },
  };
}

export const intentStore: IntentStore = createIntentStore();
