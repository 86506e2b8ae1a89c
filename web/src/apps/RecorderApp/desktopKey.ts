// The desktop key format check: white space removed, empty passes, a text on failure.
export const KEY_TOO_LONG = "Desktop key must be 256 characters or fewer.";
export const KEY_BAD_CHARACTERS = "Desktop key cannot contain whitespace or control characters.";

export function desktopKeyFormatError(key: string): string | null {
  const compact = key.replace(/\s+/g, "");
  if (compact === "") return null;
  if (compact.length > 256) return KEY_TOO_LONG;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f\s]/u.test(compact)) return KEY_BAD_CHARACTERS;
  return null;
}
