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
