// The walk every crash-report payload takes before it leaves the page: texts redacted, plain
// objects and arrays copied member by member, anything else replaced by a marker.
import { redactLogText } from "./redact";

export const SCRUB_DEPTH_LIMIT = 8;
// What stands in for a value the scrub cannot vouch for: too deep to walk, or an object whose
// class may hide fields the walk does not see.
export const SCRUBBED_MARKER = "[scrubbed]";

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function scrubCrashPayload(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return depth > SCRUB_DEPTH_LIMIT ? SCRUBBED_MARKER : redactLogText(value);
  if (value === null || typeof value !== "object") {
    // Functions and symbols have no business in a payload either.
    return typeof value === "function" || typeof value === "symbol" ? SCRUBBED_MARKER : value;
  }
  if (depth > SCRUB_DEPTH_LIMIT) return SCRUBBED_MARKER;
  if (Array.isArray(value)) return value.map((v) => scrubCrashPayload(v, depth + 1));
  if (!isPlainObject(value)) return SCRUBBED_MARKER;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = scrubCrashPayload(v, depth + 1);
  return out;
}
