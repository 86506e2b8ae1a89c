// Records kept as JSON text in web storage: anything but a plain object reads as no record.
export type JsonRecord = Record<string, unknown>;

export function parseJsonRecord(text: string | null): JsonRecord | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as JsonRecord) : null;
}
