// Moves an access key that earlier versions kept in web storage into the system keyring, leaving
// only its reference behind. Raw keys never survive a page load, also when the move fails.
import { commands as commandBindings } from "./generated/commands";
import { unwrapCommandResult } from "./errors";
import { AUTH_USER_KEY, CREDENTIAL_REFERENCE_KEY, isCredentialReference, readAuthUserEntry, storeCredentialReference } from "../lib/credentials";

const LEGACY_KEYS = ["access_key", "quillo_access_key"] as const;

function legacyKey(): string | null {
  for (const key of LEGACY_KEYS) {
    const value = localStorage.getItem(key);
    if (value !== null && value.trim() !== "") return value;
  }
  return null;
}

function scopeKey(): string | null {
  const scope = readAuthUserEntry()?.scope;
  if (typeof scope !== "string") return null;
  const line = scope.split("\n")[1];
  return line !== undefined && line !== "" && !isCredentialReference(line) ? line : null;
}

export async function migrateStoredCredential(): Promise<void> {
  const stored = localStorage.getItem(CREDENTIAL_REFERENCE_KEY);
  const legacy = legacyKey();
  const fromScope = scopeKey();
  const key = legacy ?? fromScope;
  if (key !== null && (stored === null || !isCredentialReference(stored))) {
    try {
      const reference = await unwrapCommandResult(commandBindings.migrateDesktopCredential(key));
      storeCredentialReference(typeof reference === "string" ? reference : String(reference));
    } catch {
      localStorage.removeItem(CREDENTIAL_REFERENCE_KEY);
    }
  }
  for (const k of LEGACY_KEYS) localStorage.removeItem(k);
  if (fromScope !== null) localStorage.removeItem(AUTH_USER_KEY);
}
