// The main window's sign-in state as the frame uses it: the saved credential reference, its check
// against the web service, the signed-in user and the error summary the sign-in view shows. The
// sign-in flow itself belongs to the sign-in view; this holds only what the frame reads.
import { createSnapshotStore } from "../../lib/snapshotStore";
import { commands } from "../../shell/generated/commands";
import { unwrapCommand } from "../../shell/errors";
import { AUTH_USER_KEY, CREDENTIAL_REFERENCE_KEY, isCredentialReference } from "../../lib/credentials";
import { errorTextOf } from "./friendlyErrorText";

export type AuthCheckStatus = "idle" | "checking" | "failed";

export interface SignedInUser {
  name: string;
  email: string;
}

export interface SignInSnapshot {
  accessKey: string;
  hasUsableStoredAccessKey: boolean;
  authCheck: { status: AuthCheckStatus; error: string | null };
  user: SignedInUser | null;
  errorSummary: string | null;
}

export interface SignInState {
  getSnapshot(): SignInSnapshot;
  subscribe(listener: () => void): () => void;
  isSignedIn(): boolean;
  refreshStoredSignIn(): Promise<boolean>;
  setErrorSummary(text: string | null): void;
  resetAuth(): Promise<void>;
}

// A refused key is an answer; anything else means the service could not be asked.
function isRefusal(text: string): boolean {
  return /http\s+(401|403)\b/i.test(text) || /sign in again/i.test(text) || /credential is (empty|invalid)/i.test(text);
}

export function createSignInState(apiBaseUrl: () => string, storage: () => Storage = () => localStorage): SignInState {
  const storedKey = () => {
    try {
      return storage().getItem(CREDENTIAL_REFERENCE_KEY) ?? "";
    } catch {
      return "";
    }
  };
  const store = createSnapshotStore<SignInSnapshot>({
    accessKey: storedKey(),
    hasUsableStoredAccessKey: isCredentialReference(storedKey()),
    authCheck: { status: "idle", error: null },
    user: null,
    errorSummary: null,
  });
  let inFlight: Promise<boolean> | null = null;
  const set = store.set;

  const check = async (): Promise<boolean> => {
    const key = storedKey();
    const usable = isCredentialReference(key);
    set({ accessKey: key, hasUsableStoredAccessKey: usable });
    if (!usable) {
      set({ user: null, authCheck: { status: "idle", error: null } });
      return false;
    }
    set({ authCheck: { status: "checking", error: null } });
    try {
      const result = (await unwrapCommand(commands.checkAccess({ accessKey: key, apiBaseUrl: apiBaseUrl() }))) as {
        authenticated?: unknown;
        user?: { name?: unknown; email?: unknown };
      } | null;
      const authenticated = result?.authenticated === true;
      const user = authenticated
        ? { name: typeof result?.user?.name === "string" ? result.user.name : "", email: typeof result?.user?.email === "string" ? result.user.email : "" }
        : null;
      set({ user, authCheck: { status: "idle", error: null } });
      return authenticated;
    } catch (error) {
      const text = errorTextOf(error) ?? "";
      if (isRefusal(text)) set({ user: null, hasUsableStoredAccessKey: false, authCheck: { status: "idle", error: text } });
      else set({ user: null, authCheck: { status: "failed", error: text } });
      return false;
    }
  };

  return {
    getSnapshot: store.get,
    subscribe: store.subscribe,
    isSignedIn: () => store.get().user !== null,
    refreshStoredSignIn() {
      inFlight ??= check().finally(() => {
        inFlight = null;
      });
      return inFlight;
    },
    setErrorSummary(text) {
      if (store.get().errorSummary !== text) set({ errorSummary: text });
    },
    async resetAuth() {
      const key = storedKey();
      if (isCredentialReference(key)) await unwrapCommand(commands.clearDesktopCredential(key));
      try {
        storage().removeItem(CREDENTIAL_REFERENCE_KEY);
        storage().removeItem(AUTH_USER_KEY);
      } catch {
        // nothing stored to forget
      }
      set({ accessKey: "", hasUsableStoredAccessKey: false, user: null, authCheck: { status: "idle", error: null } });
    },
  };
}
