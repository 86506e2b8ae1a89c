// The page's handle on the desktop sign-in: a reference to the key kept in the system keyring,
// never the key itself.
export const CREDENTIAL_REFERENCE_KEY = "quillo.credential-reference";
export const AUTH_USER_KEY = "quillo.auth-user";

const REFERENCE = /^native-v1:[0-9a-f]{64}$/;

export function isCredentialReference(text: string): boolean {
  return REFERENCE.test(text);
}

// The stored reference, or empty when none (or something else) is stored.
export function readCredentialReference(): string {
  try {
    const text = localStorage.getItem(CREDENTIAL_REFERENCE_KEY) ?? "";
    return isCredentialReference(text) ? text : "";
  } catch {
    return "";
  }
}

export function storeCredentialReference(text: string): void {
  if (text === "") {
    localStorage.removeItem(CREDENTIAL_REFERENCE_KEY);
    return;
  }
  if (!isCredentialReference(text)) throw new Error("Expected a native credential reference.");
  localStorage.setItem(CREDENTIAL_REFERENCE_KEY, text);
}

export const AUTH_SCOPE_URL_KEY = "quillo.auth-scope-url";

// The signed-in user as the web API describes it, kept so a window opens signed in at once.
export interface CachedUser {
  email: string;
  id: string;
  name: string;
  imageUrl: string | null;
  vantrelSubject?: string | null;
  createdAt?: string | null;
}

const optionalText = (v: unknown) => v === undefined || v === null || typeof v === "string";

export function isCachedUser(value: unknown): value is CachedUser {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const u = value as Record<string, unknown>;
  return (
    typeof u.email === "string" &&
    typeof u.id === "string" &&
    typeof u.name === "string" &&
    (u.imageUrl === null || typeof u.imageUrl === "string") &&
    optionalText(u.vantrelSubject) &&
    optionalText(u.createdAt)
  );
}

function userScope(webUrl: string, reference: string): string {
  return `${webUrl}\n${reference.replace(/\s+/g, "")}`;
}

// The stored user entry as an object, or null; an entry that does not parse is removed.
export function readAuthUserEntry(storage: Storage = localStorage): { scope?: unknown; user?: unknown } | null {
  const raw = storage.getItem(AUTH_USER_KEY);
  if (raw === null) return null;
  let record: unknown;
  try {
    record = JSON.parse(raw);
  } catch {
    storage.removeItem(AUTH_USER_KEY);
    return null;
  }
  return record !== null && typeof record === "object" && !Array.isArray(record) ? (record as { scope?: unknown; user?: unknown }) : null;
}

// The cached user for this web address and reference; an entry of another scope is not trusted,
// and one whose scope holds no reference (or that does not parse) is removed.
export function readCachedUser(webUrl: string, reference: string, storage: Storage = localStorage): CachedUser | null {
  try {
    const entry = readAuthUserEntry(storage);
    const scope = typeof entry?.scope === "string" ? entry.scope : null;
    if (scope === null || !isCredentialReference(scope.split("\n")[1] ?? "")) {
      storage.removeItem(AUTH_USER_KEY);
      return null;
    }
    if (scope !== userScope(webUrl, reference)) return null;
    return isCachedUser(entry?.user) ? entry.user : null;
  } catch {
    return null;
  }
}

export function writeCachedUser(webUrl: string, reference: string, user: unknown, storage: Storage = localStorage): void {
  try {
    if (!isCachedUser(user)) {
      storage.removeItem(AUTH_USER_KEY);
      return;
    }
    storage.setItem(AUTH_USER_KEY, JSON.stringify({ scope: userScope(webUrl, reference), user }));
    storage.setItem(AUTH_SCOPE_URL_KEY, webUrl);
  } catch {
    // the cache only saves a wait at the next start
  }
}

export function forgetCachedUser(storage: Storage = localStorage): void {
  try {
    storage.removeItem(AUTH_USER_KEY);
    storage.removeItem(AUTH_SCOPE_URL_KEY);
  } catch {
    // nothing stored to forget
  }
}

// The check every stored key passes before use: the message that refuses it, or null.
export function storedKeyProblem(text: string): string | null {
  const key = text.replace(/\s+/g, "");
  if (key.length > 256) return "Desktop key must be 256 characters or fewer.";
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(key)) return "Desktop key cannot contain whitespace or control characters.";
  return null;
}
