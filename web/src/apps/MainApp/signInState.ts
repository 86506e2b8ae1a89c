// The main window's sign-in: the stored credential reference, the cached user that lets the window
// open signed in at once, the browser sign-in, the checks of a saved sign-in against the web
// service, and sign-out. Every result is dropped once a newer attempt or a clearing moved on.
import { createSnapshotStore } from "../../lib/snapshotStore";
import { commands } from "../../shell/generated/commands";
import { commandErrorKind, unwrapCommand } from "../../shell/errors";
import {
  CREDENTIAL_REFERENCE_KEY,
  forgetCachedUser,
  isCredentialReference,
  readCachedUser,
  storedKeyProblem,
  writeCachedUser,
} from "../../lib/credentials";
import { recordDebugLog } from "../../lib/debugLog";
import { errorTextOf, friendlyErrorText } from "./friendlyErrorText";

export type AuthCheckStatus = "saved" | "checking" | "signed-in" | "failed";

export interface SignedInUser {
  name: string;
  email: string;
  id?: string;
  imageUrl?: string | null;
}

export interface SignInSnapshot {
  accessKey: string;
  hasUsableStoredAccessKey: boolean;
  authCheck: { status: AuthCheckStatus; error: string | null };
  awaitingBrowser: boolean;
  webSignInRequired: boolean;
  user: SignedInUser | null;
  errorSummary: string | null;
}

export interface SignInState {
  getSnapshot(): SignInSnapshot;
  subscribe(listener: () => void): () => void;
  isSignedIn(): boolean;
  // Checks the saved sign-in for the current web address, once per (address, reference).
  restore(): Promise<void>;
  refreshStoredSignIn(): Promise<boolean>;
  signInWithOstravin(): Promise<void>;
  setErrorSummary(text: string | null): void;
  resetAuth(): Promise<void>;
}

const UNKNOWN_ERROR = "Quillo desktop could not complete that action.";

// A refused key, as opposed to a service that could not be asked.
export function isAuthorizationFailure(text: string): boolean {
  return /\bhttp\s+(401|403)\b/i.test(text);
}

function userOf(record: unknown): SignedInUser | null {
  const u = (record as { user?: unknown } | null)?.user;
  if (u === null || typeof u !== "object") return null;
  const o = u as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return { ...(o as object), name: text(o.name), email: text(o.email) } as SignedInUser;
}

export function createSignInState(apiBaseUrl: () => string, storage: () => Storage = () => localStorage): SignInState {
  const readStored = () => {
    try {
      return (storage().getItem(CREDENTIAL_REFERENCE_KEY) ?? "").replace(/\s+/g, "");
    } catch {
      return "";
    }
  };
  const usable = (key: string) => key !== "" && storedKeyProblem(key) === null && isCredentialReference(key);

  const startKey = readStored();
  const cached = usable(startKey) ? readCachedUser(apiBaseUrl(), startKey, storage()) : null;
  const store = createSnapshotStore<SignInSnapshot>({
    accessKey: startKey,
    hasUsableStoredAccessKey: usable(startKey),
    authCheck: { status: cached ? "signed-in" : usable(startKey) ? "checking" : "saved", error: null },
    awaitingBrowser: false,
    webSignInRequired: false,
    user: cached,
    errorSummary: null,
  });
  const set = store.set;
  let attempt = 0;
  // The reference this window started with or last signed in with, and the pair last checked.
  let ownKey = startKey;
  let checkedPair: string | null = null;
  let inFlight: Promise<boolean> | null = null;

  const setStatus = (status: AuthCheckStatus, error: string | null = null) => set({ authCheck: { status, error } });
  const showError = (text: string) => set({ errorSummary: friendlyErrorText(text) });
  const signedIn = (key: string, record: unknown) => {
    writeCachedUser(apiBaseUrl(), key, (record as { user?: unknown } | null)?.user, storage());
    set({ user: userOf(record), errorSummary: null, authCheck: { status: "signed-in", error: null } });
  };

  // Forgets the credential here and in the keyring. `strict` lets a failed keyring removal stop
  // the sign-out; after a refused key the local forgetting goes on regardless.
  const clearCredential = async (strict: boolean) => {
    attempt++;
    const key = readStored();
    if (isCredentialReference(key)) {
      try {
        await unwrapCommand(commands.clearDesktopCredential(key));
      } catch (error) {
        if (strict) throw error;
        recordDebugLog("warn", "auth.clear", "Could not remove the refused desktop key", { error: String(error) });
      }
    }
    checkedPair = null;
    forgetCachedUser(storage());
    try {
      storage().removeItem(CREDENTIAL_REFERENCE_KEY);
    } catch {
      // nothing stored
    }
    set({ accessKey: "", hasUsableStoredAccessKey: false, user: null });
  };

  const check = (key: string) => unwrapCommand(commands.checkAccess({ accessKey: key, apiBaseUrl: apiBaseUrl() }));

  const refresh = async (): Promise<boolean> => {
    const key = readStored();
    set({ accessKey: key, hasUsableStoredAccessKey: usable(key) });
    if (!usable(key)) {
      set({ errorSummary: key === "" ? null : (storedKeyProblem(key) ?? "Sign in again to continue."), user: null });
      setStatus("saved");
      return false;
    }
    const mine = attempt;
    const hadUser = store.get().user !== null;
    if (!hadUser) setStatus("checking");
    try {
      const result = await check(key);
      if (mine !== attempt) return store.get().user !== null;
      checkedPair = `${apiBaseUrl()}\n${key}`;
      signedIn(key, result);
      return true;
    } catch (error) {
      if (mine !== attempt) return store.get().user !== null;
      const text = errorTextOf(error) ?? UNKNOWN_ERROR;
      const refused = isAuthorizationFailure(text);
      if (store.get().user !== null && !refused) {
        showError(text);
        return true;
      }
      if (refused) await clearCredential(false);
      setStatus("failed", text);
      showError(text);
      return false;
    }
  };

  return {
    getSnapshot: store.get,
    subscribe: store.subscribe,
    isSignedIn: () => store.get().user !== null,
    async restore() {
      const key = readStored();
      const pair = `${apiBaseUrl()}\n${key}`;
      if (!usable(key) || key !== ownKey || pair === checkedPair) return;
      const mine = attempt;
      if (store.get().user === null) setStatus("checking");
      set({ errorSummary: null });
      try {
        const result = await check(key);
        if (mine !== attempt || readStored() !== key) return;
        checkedPair = pair;
        signedIn(key, result);
      } catch (error) {
        if (mine !== attempt || readStored() !== key) return;
        const text = errorTextOf(error) ?? UNKNOWN_ERROR;
        if (isAuthorizationFailure(text)) {
          await clearCredential(false);
          setStatus("saved", text);
        } else {
          checkedPair = pair;
          if (store.get().user === null) setStatus("failed", text);
        }
        showError(text);
      }
    },
    refreshStoredSignIn() {
      inFlight ??= refresh().finally(() => {
        inFlight = null;
      });
      return inFlight;
    },
    async signInWithOstravin() {
      const mine = ++attempt;
      set({ awaitingBrowser: true, webSignInRequired: false, errorSummary: null, authCheck: { status: "checking", error: null } });
      try {
        const result = await unwrapCommand(commands.startVantrelSignIn({ apiBaseUrl: apiBaseUrl() }));
        if (mine !== attempt) return;
        const reference = String((result as { credentialReference?: unknown } | null)?.credentialReference ?? "").replace(/\s+/g, "");
        if (!isCredentialReference(reference)) throw new Error("Sign-in returned no usable desktop key.");
        storage().setItem(CREDENTIAL_REFERENCE_KEY, reference);
        ownKey = reference;
        checkedPair = `${apiBaseUrl()}\n${reference}`;
        set({ accessKey: reference, hasUsableStoredAccessKey: true, awaitingBrowser: false });
        signedIn(reference, result);
      } catch (error) {
        if (mine !== attempt) return;
        set({ awaitingBrowser: false, webSignInRequired: commandErrorKind(error) === "webSignInRequired" });
        const text = errorTextOf(error) ?? UNKNOWN_ERROR;
        // The page shows a sentence; the whole text is for the debug report.
        recordDebugLog("warn", "auth.sign-in", "Sign-in failed", { error: text });
        setStatus("failed", text);
        showError(text);
      }
    },
    setErrorSummary(text) {
      if (store.get().errorSummary !== text) set({ errorSummary: text });
    },
    async resetAuth() {
      await clearCredential(true);
      set({ webSignInRequired: false, errorSummary: null, awaitingBrowser: false, authCheck: { status: "saved", error: null } });
    },
  };
}
