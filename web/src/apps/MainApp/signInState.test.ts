import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok } from "../../testing/fakeBridge";
import { createSignInState } from "./signInState";
import { pendingDebugLogEntries } from "../../lib/debugLog";

const WEB = "https://quillo.app";
const REF_A = `native-v1:${"ab".repeat(32)}`;
const REF_B = `native-v1:${"cd".repeat(32)}`;
const USER = { email: "ada@example.com", id: "u1", name: "Ada Lovelace", imageUrl: null };
const CHECKED = { authenticated: true, organizationId: "org", source: "access-key", user: USER };
const EXPIRED = "Your session expired or access was denied. Sign in again and retry.";

const cache = (ref: string, user: object = USER, web = WEB) =>
  localStorage.setItem("quillo.auth-user", JSON.stringify({ scope: `${web}\n${ref}`, user }));

// The fake bridge answers on a timer: let it run, then take the outcome.
async function done<T>(work: Promise<T>): Promise<T> {
  const outcome = work.then((value) => ({ value }), (error: unknown) => ({ error }));
  await settle();
  const o = (await outcome) as { value?: T; error?: unknown };
  if ("error" in o) throw o.error;
  return o.value as T;
}

async function settle(ms = 0) {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(1);
  if (ms) await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => void vi.useRealTimers());

describe("sign-in state", () => {
  it("opens signed in from the cache, then a 401 of the background check signs out with the friendly text", async () => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    cache(REF_A);
    const bridge = fakeBridge({ check_access: fail("Access check failed with HTTP 401: The access key is not authenticated."), clear_desktop_credential: ok() });
    const s = createSignInState(() => WEB);
    expect(s.getSnapshot()).toMatchObject({ authCheck: { status: "signed-in" }, user: { name: "Ada Lovelace" } });
    await done(s.restore());
    expect(s.getSnapshot()).toMatchObject({ user: null, hasUsableStoredAccessKey: false, errorSummary: EXPIRED, authCheck: { status: "saved" } });
    expect(bridge.callsOf("clear_desktop_credential").map((c) => c.args)).toEqual([{ credentialReference: REF_A }]);
    expect(localStorage.getItem("quillo.credential-reference")).toBeNull();
    expect(localStorage.getItem("quillo.auth-user")).toBeNull();
  });

  it.each([
    ["another web address", () => cache(REF_A, USER, "https://staging.quillo.app")],
    ["another reference", () => cache(REF_B)],
    ["a user without an id", () => cache(REF_A, { email: "a@b.c", name: "A", imageUrl: null })],
    ["an entry that does not parse", () => localStorage.setItem("quillo.auth-user", "{")],
  ])("does not trust a cached user of %s", (_, seed) => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    seed();
    fakeBridge({});
    expect(createSignInState(() => WEB).getSnapshot()).toMatchObject({ user: null, authCheck: { status: "checking" } });
  });

  it("a network failure keeps a cached user signed in and shows the error; without one the status is failed", async () => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    cache(REF_A);
    fakeBridge({ check_access: fail("Could not reach Quillo: connection refused") });
    const cached = createSignInState(() => WEB);
    await done(cached.restore());
    expect(cached.getSnapshot()).toMatchObject({ user: { name: "Ada Lovelace" }, authCheck: { status: "signed-in" } });
    expect(cached.getSnapshot().errorSummary).toBe("Quillo couldn't connect right now. Check your network and try again.");

    localStorage.removeItem("quillo.auth-user");
    const fresh = createSignInState(() => WEB);
    await done(fresh.restore());
    expect(fresh.getSnapshot()).toMatchObject({ user: null, hasUsableStoredAccessKey: true, authCheck: { status: "failed" } });
  });

  it("a check that succeeds caches the user for this address and reference, once per pair", async () => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    const bridge = fakeBridge({ check_access: ok(CHECKED) });
    const s = createSignInState(() => WEB);
    await done(s.restore());
    await done(s.restore());
    expect(bridge.callsOf("check_access")).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem("quillo.auth-user")!)).toEqual({ scope: `${WEB}\n${REF_A}`, user: USER });
    expect(localStorage.getItem("quillo.auth-scope-url")).toBe(WEB);
    expect(createSignInState(() => WEB).getSnapshot().authCheck.status).toBe("signed-in");
  });

  it("a second press while the browser is open replaces the first attempt", async () => {
    const bridge = fakeBridge(
      { start_vantrel_sign_in: [ok({ credentialReference: REF_A, user: { ...USER, name: "First" } }), ok({ credentialReference: ` ${REF_B}\n`, user: USER })] },
      { delays: { start_vantrel_sign_in: [500, 10] } },
    );
    const s = createSignInState(() => WEB);
    void s.signInWithOstravin();
    await settle();
    expect(s.getSnapshot()).toMatchObject({ awaitingBrowser: true, authCheck: { status: "checking" } });
    void s.signInWithOstravin();
    await settle(1_000);
    expect(bridge.callsOf("start_vantrel_sign_in").map((c) => c.args)).toEqual([{ request: { apiBaseUrl: WEB } }, { request: { apiBaseUrl: WEB } }]);
    expect(s.getSnapshot()).toMatchObject({ awaitingBrowser: false, user: { name: "Ada Lovelace" }, accessKey: REF_B });
    expect(localStorage.getItem("quillo.credential-reference")).toBe(REF_B);
  });

  it.each([
    ["webSignInRequired", true],
    ["portBusy", false],
  ])("a sign-in failing with kind %s", async (kind, website) => {
    fakeBridge({ start_vantrel_sign_in: fail({ kind, message: "Sign-in could not finish." }) });
    const s = createSignInState(() => WEB);
    await done(s.signInWithOstravin());
    expect(s.getSnapshot()).toMatchObject({ webSignInRequired: website, errorSummary: "Sign-in could not finish.", authCheck: { status: "failed" } });
  });

  it("a sign-in without a network says so in one sentence and keeps curl's line for the debug log", async () => {
    const raw = "Could not reach the network for Vantrel sign-in setup: curl: (6) Could not resolve host: id.example";
    fakeBridge({ start_vantrel_sign_in: fail({ kind: "failed", message: raw }) });
    const s = createSignInState(() => WEB);
    await done(s.signInWithOstravin());
    expect(s.getSnapshot().errorSummary).toBe("Could not reach the network. Check your connection and try again.");
    const logged = pendingDebugLogEntries().filter((e) => e.category === "auth.sign-in");
    expect(logged.map((e) => [e.message, JSON.parse(String(e.data))])).toContainEqual(["Sign-in failed", { error: raw }]);
  });

  it("sign-out whose keyring removal fails keeps the user signed in", async () => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    cache(REF_A);
    fakeBridge({ clear_desktop_credential: fail("The keyring is locked.") });
    const s = createSignInState(() => WEB);
    await expect(done(s.resetAuth())).rejects.toThrow("The keyring is locked.");
    expect(s.getSnapshot().user).not.toBeNull();
    expect(localStorage.getItem("quillo.credential-reference")).toBe(REF_A);
  });

  it("refresh with a refused key clears it and answers false", async () => {
    localStorage.setItem("quillo.credential-reference", REF_A);
    fakeBridge({ check_access: fail("Access check failed with HTTP 403: Forbidden"), clear_desktop_credential: ok() });
    const s = createSignInState(() => WEB);
    expect(await done(s.refreshStoredSignIn())).toBe(false);
    expect(s.getSnapshot()).toMatchObject({ hasUsableStoredAccessKey: false, errorSummary: EXPIRED, authCheck: { status: "failed" } });
  });
});
