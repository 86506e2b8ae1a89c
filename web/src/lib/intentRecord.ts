// The onboarding answer ("What do you make most?") and the setup card's dismissal, kept in local
// storage so that every window sees them. Each page caches what it read and tells its subscribers
// when the stored record turns out to have changed.
import { parseJsonRecord } from "./jsonRecord";
export type Intent = "bug_reports" | "product_demos" | "tutorials" | "screenshots";

export interface IntentRecord {
  answered: boolean;
  intent: Intent | null;
  setupDismissed: boolean;
}

export const INTENT_KEY = "quillo.intent";
export const INTENTS: readonly Intent[] = ["bug_reports", "product_demos", "tutorials", "screenshots"];
const NO_RECORD: IntentRecord = { answered: false, intent: null, setupDismissed: false };

export function parseIntentRecord(text: string | null): IntentRecord {
  const v = parseJsonRecord(text);
  if (v === null) return NO_RECORD;
  return {
    answered: v.answered === true,
    intent: typeof v.intent === "string" && (INTENTS as readonly string[]).includes(v.intent) ? (v.intent as Intent) : null,
    setupDismissed: v.setupDismissed === true,
  };
}

let cached: IntentRecord | null = null;
const listeners = new Set<(record: IntentRecord) => void>();

function readStored(): IntentRecord {
  try {
    return parseIntentRecord(localStorage.getItem(INTENT_KEY));
  } catch {
    return NO_RECORD;
  }
}

function same(a: IntentRecord, b: IntentRecord): boolean {
  return a.answered === b.answered && a.intent === b.intent && a.setupDismissed === b.setupDismissed;
}

function notify(record: IntentRecord): void {
  for (const listener of [...listeners]) {
    try {
      listener(record);
    } catch {
      // One subscriber's fault is not the others'.
    }
  }
}

export function readIntentRecord(): IntentRecord {
  return (cached ??= readStored());
}

// Reads storage again (another window may have answered); subscribers hear of a change.
export function refreshIntentRecord(): IntentRecord {
  const before = cached;
  const fresh = readStored();
  cached = fresh;
  if (before !== null && !same(before, fresh)) notify(fresh);
  return fresh;
}

export function subscribeIntentRecord(listener: (record: IntentRecord) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function writeIntentRecord(patch: Partial<IntentRecord>): IntentRecord {
  const next = { ...readIntentRecord(), ...patch };
  cached = next;
  try {
    localStorage.setItem(INTENT_KEY, JSON.stringify(next));
  } catch {
    // The answer still holds for this page.
  }
  notify(next);
  return next;
}

export function resetIntentRecordForTests(): void {
  cached = null;
  listeners.clear();
}
