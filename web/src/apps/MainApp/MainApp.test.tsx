import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { CAPTURE_GUIDE_KEY, captureGuide } from "../../lib/captureGuide";
import { refreshIntentRecord } from "../../lib/intentRecord";
import { TooltipProvider } from "../../components";
import { resetUpdateStoreForTests } from "../../lib/updateStore";
import MainApp from "./MainApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const USER = { authenticated: true, organizationId: "org", source: "access-key", user: { name: "Ada Lovelace", email: "ada@example.com" } };
const GRANTED = { screenRecording: true, camera: "granted", microphone: "granted" };
const DENIED = { screenRecording: false, camera: "notDetermined", microphone: "notDetermined" };
const SEARCH_OFF = {
  enabled: false,
  indexed: 0,
  total: 0,
  pending: 0,
  failed: 0,
  indexing: false,
  discovering: false,
  error: null,
  model: { ready: false, downloading: false, downloadedBytes: 0, totalBytes: 0, error: null },
  videos: { recordings: 0, indexedFrames: 0, totalFrames: 0, failedFrames: 0, pendingFrames: 0, pendingRecordings: 0 },
};

let root: Root | null = null;
let container: HTMLElement | null = null;

async function flush(ms = 0) {
  await act(async () => {
    for (let i = 0; i < 30; i++) await vi.advanceTimersByTimeAsync(1);
    if (ms) await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 30; i++) await vi.advanceTimersByTimeAsync(1);
  });
}

async function mount(answers: Parameters<typeof fakeBridge>[0], signedIn = true, rest: Parameters<typeof fakeBridge>[1] = {}): Promise<FakeBridgeHandle> {
  if (signedIn) localStorage.setItem("quillo.credential-reference", REFERENCE);
  const bridge = fakeBridge({
    check_access: ok(USER),
    get_capture_permissions: ok(GRANTED),
    claim_app_control_request: ok(null),
    set_screenshot_auth_context: ok(),
    set_recording_shortcut_context: ok(),
    clear_desktop_credential: ok(),
    get_recording_status: ok(null),
    zoom_list_recordings: ok([]),
    get_screenshot_settings: ok({ offlineFolder: "/home/u/Pictures" }),
    list_recordings: ok({ nextCursor: null, organization: { id: "org", name: "Team", slug: "team" }, recordings: [] }),
    zoom_local_recording_ids: ok([]),
    "shell:event.emit_to": ok(),
    "shell:event.emit": ok(),
    ...answers,
  }, rest);
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(
      <TooltipProvider>
        <MainApp />
      </TooltipProvider>,
    ));
  await flush();
  return bridge;
}

const view = () => container!.querySelector("[data-view]")?.getAttribute("data-view");
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name) as HTMLButtonElement | undefined;

async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  resetUpdateStoreForTests();
  localStorage.clear();
  captureGuide.refresh();
  refreshIntentRecord();
});
afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  vi.useRealTimers();
});

// Whole-page flows with many answers each; a loaded machine needs more than the default time.
describe("MainApp", { timeout: 30_000 }, () => {
  it("onboarding: the question, then permissions that turn from denied to granted, then the main layout with the guide", async () => {
    const bridge = await mount({ get_capture_permissions: ok(DENIED) });
    expect(view()).toBe("onboarding");
    expect(container!.textContent).toContain("What do you make most?");
    expect(button("Continue")!.disabled).toBe(true);
    await click(button("Skip"));
    expect(container!.textContent).toContain("Welcome to Quillo");
    expect(button("Continue to Quillo")!.disabled).toBe(true);
    // X11 has no permission to grant: the card says whether the display can be read, no more.
    const screen = () => container!.querySelector('[aria-label="Screen capture"]');
    expect(screen()?.textContent).toContain("Display not readable");
    expect(screen()?.querySelectorAll("button")).toHaveLength(0);
    expect(container!.textContent).not.toContain("Screen Recording");
    bridge.answer("get_capture_permissions", ok(GRANTED));
    await flush(2_000);
    expect(screen()?.textContent).toContain("Available");
    expect(button("Continue to Quillo")!.disabled).toBe(false);
    await click(button("Continue to Quillo"));
    expect(view()).toBe("main");
    expect(JSON.parse(localStorage.getItem(CAPTURE_GUIDE_KEY)!)).toEqual({ status: "pending" });
    expect(container!.textContent).toContain("Record ten seconds");
    expect(localStorage.getItem("quillo.first-run-pending")).toBeNull();
  });

  it("granted at start without the first-run flag: no onboarding and no guide", async () => {
    await mount({});
    expect(view()).toBe("main");
    expect(localStorage.getItem(CAPTURE_GUIDE_KEY)).toBeNull();
  });

  it("signing out sends empty contexts to the desktop program and an empty key to the recorder", async () => {
    const bridge = await mount({});
    expect(view()).toBe("main");
    bridge.calls.length = 0;
    const account = button("Ada Lovelace")!;
    await act(async () => {
      account.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
    });
    await flush();
    const logOut = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent?.includes("Log out"));
    await click(logOut);
    expect(bridge.callsOf("clear_desktop_credential").map((c) => c.args)).toEqual([{ credentialReference: REFERENCE }]);
    expect(bridge.callsOf("set_screenshot_auth_context").map((c) => c.args.request)).toContainEqual({ accessKey: null, apiBaseUrl: null });
    expect(bridge.callsOf("set_recording_shortcut_context").map((c) => c.args.request)).toContainEqual({ accessKey: null, apiBaseUrl: null, systemAudio: false });
    expect(bridge.callsOf("shell:event.emit_to").map((c) => c.args)).toContainEqual({
      target: "recorder",
      event: "desktop-access-key-updated",
      payload: { accessKey: "" },
    });
    expect(bridge.calls.filter((c) => c.command === "set_screenshot_auth_context" && (c.args.request as { accessKey: unknown }).accessKey !== null)).toEqual([]);
    expect(view()).toBe("sign-in");
    expect(localStorage.getItem("quillo.credential-reference")).toBeNull();
  });

  it.each([
    [true, "main", "Settings"],
    [false, "sign-in", null],
  ])("Ctrl+Comma while signed in=%s", async (signedIn, expected, title) => {
    await mount({}, signedIn);
    const e = new KeyboardEvent("keydown", { code: "Comma", key: ",", ctrlKey: true, bubbles: true, cancelable: true });
    await act(async () => void window.dispatchEvent(e));
    await flush();
    expect(e.defaultPrevented).toBe(true);
    expect(view()).toBe(expected);
    if (title) expect(container!.querySelector("h1")?.textContent).toBe(title);
  });

  it("signed in: the funnel hears of the sign-in, and each screenshot event is reported", async () => {
    const bridge = await mount({ analytics_state_apply: ok({ changed: true, state: {} }) });
    expect(view()).toBe("main");
    bridge.push("screenshot-artifact", { artifactId: "art-1", actions: { copiedImage: true } });
    await flush();
    await vi.waitFor(() => {
      const ops = bridge.callsOf("analytics_state_apply").map((c) => c.args.op as { op: string; step?: string; id?: string });
      expect(ops).toContainEqual({ op: "markStep", step: "signed_in" });
      expect(ops).toContainEqual({ op: "rememberArtifact", id: "art-1" });
    });
  });

  it("can't reach Quillo: the debug report is copied without the saved key", async () => {
    const bridge = await mount({ check_access: fail("network down"), copy_text_to_clipboard: ok() });
    expect(view()).toBe("cant-reach");
    await click(button("Copy debug report"));
    // The control shows "Copied report" for a moment, then the first text again.
    await vi.waitFor(() => expect(button("Copied report")).toBeTruthy());
    const copied = bridge.callsOf("copy_text_to_clipboard").map((c) => String(c.args.text));
    expect(copied).toHaveLength(1);
    expect(copied[0]).toContain("Quillo");
    expect(copied[0]).not.toContain(REFERENCE);
  });

  it("offline at start: the can't-reach view names the network, keeps the key and retries", async () => {
    const offline = "Access check failed (curl exit 6): curl: (6) Could not resolve host: quillo.app";
    const bridge = await mount({ check_access: [fail(offline), ok(USER)] });
    expect(view()).toBe("cant-reach");
    expect(container!.textContent).toContain("Quillo couldn't connect right now. Check your network and try again.");
    expect(container!.textContent).not.toContain("Sign in again");
    expect(bridge.callsOf("clear_desktop_credential")).toHaveLength(0);
    await click(button("Try again"));
    await vi.waitFor(() => expect(view()).toBe("main"));
    expect(bridge.callsOf("check_access")).toHaveLength(2);
  });

  // Signed out, each local library's settings button opens that library's whole settings view,
  // and Back returns to the library.
  it.each([
    { library: "Recordings on this computer", kind: "recordings", title: "Recording settings", shows: "Recorder bar position", back: "local-recordings" },
    { library: "Screenshots on this computer", kind: "screenshots", title: "Screenshot settings", shows: "Screenshot folder", back: "local-screenshots" },
  ])("signed out: $title is the whole settings view", async ({ library, kind, title, shows, back }) => {
    await mount(
      {
        get_screenshot_search_status: ok(SEARCH_OFF),
        search_local_screenshots: ok({ enabled: false, screenshots: [], total: 0, indexed: 0, pending: 0, error: null, model: SEARCH_OFF.model }),
        search_local_videos: ok({ enabled: false, videos: [], total: 0, error: null }),
      },
      false,
    );
    expect(view()).toBe("sign-in");
    await click(button(library));
    await click(button("Turn on search"));
    expect(view()).toBe(kind === "recordings" ? "local-recording-settings" : "local-screenshot-settings");
    expect(container!.querySelector("h1")?.textContent).toBe(title);
    await vi.waitFor(() => expect(container!.textContent).toContain(shows));
    expect(container!.querySelector('[data-testid="offline-search-card"]')).not.toBeNull();
    await click(button("Back"));
    expect(view()).toBe(back);
  });

  it("signed out, a shortcut's failure shows over the sign-in view until OK", async () => {
    const bridge = await mount({ show_main_window: ok() }, false);
    expect(view()).toBe("sign-in");
    await act(async () => bridge.push("quillo-screenshot-flow-error", { message: "write failed: No space left on device" }));
    await flush();
    const alert = container!.querySelector('[role="alertdialog"]');
    expect(alert?.textContent).toContain("Your disk is full. Free up some space and try again.");
    await click(button("OK"));
    expect(container!.querySelector('[role="alertdialog"]')).toBeNull();
    expect(view()).toBe("sign-in");
  });

  // Signed out on a library of this computer, a link still goes where it says; a refused one
  // lands on App settings with its notice.
  it.each([
    { action: { kind: "open-settings", section: "app" }, lands: "signed-out-app-settings", shows: "Dark theme" },
    { action: { kind: "open-settings", section: "screenshot" }, lands: "local-screenshot-settings", shows: "Screenshot folder" },
    { action: { kind: "open-recordings" }, lands: "local-recordings", shows: "Recordings on this computer" },
    { action: { kind: "capture-area", output: "copy" }, lands: "signed-out-app-settings", shows: "App links are off" },
  ])("signed out on Screenshots on this computer, $action.kind lands on $lands", async ({ action, lands, shows }) => {
    const bridge = await mount(
      {
        get_screenshot_search_status: ok(SEARCH_OFF),
        search_local_screenshots: ok({ enabled: false, screenshots: [], total: 0, indexed: 0, pending: 0, error: null, model: SEARCH_OFF.model }),
        search_local_videos: ok({ enabled: false, videos: [], total: 0, error: null }),
        show_main_window: ok(),
        complete_app_control_request: ok(),
      },
      false,
    );
    await click(button("Screenshots on this computer"));
    expect(view()).toBe("local-screenshots");
    bridge.answer("claim_app_control_request", [ok({ id: "acr_1", source: "deep-link", receivedAtMs: Date.now(), action }), ok(null)]);
    await act(async () => bridge.push("quillo-app-control-pending"));
    await flush();
    await vi.waitFor(() => expect(bridge.callsOf("complete_app_control_request").map((c) => c.args.id)).toEqual(["acr_1"]));
    expect(view()).toBe(lands);
    await vi.waitFor(() => expect(container!.textContent).toContain(shows));
  });

  // The sign-in's error covers the Settings page as it covers the uploaded libraries.
  it("a sign-in error shows its overlay on Settings", async () => {
    await mount({ clear_desktop_credential: fail("Desktop credential lock failed.") });
    const account = button("Ada Lovelace")!;
    await act(async () => {
      account.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
    });
    await flush();
    await click([...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent?.includes("Settings")));
    expect(container!.querySelector("h1")?.textContent).toBe("Settings");
    expect(container!.textContent).not.toContain("Can't reach Quillo");
    await act(async () => {
      button("Ada Lovelace")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
    });
    await flush();
    await click([...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent?.includes("Log out")));
    expect(view()).toBe("main");
    const overlay = container!.querySelector('[role="alertdialog"], [role="alert"]');
    expect(container!.textContent).toContain("Can't reach Quillo");
    expect(overlay).not.toBeNull();
  });

  it("a refused link lands a signed-out user on App settings with the notice", async () => {
    const bridge = await mount(
      {
        claim_app_control_request: [ok({ id: "acr_1", source: "deep-link", receivedAtMs: Date.now(), action: { kind: "capture-area", output: "copy" } }), ok(null)],
        show_main_window: ok(),
        complete_app_control_request: ok(),
        analytics_state_read: ok({ setupItemsDone: [], productionActivatedAt: null }),
      },
      false,
    );
    expect(view()).toBe("signed-out-app-settings");
    expect(container!.textContent).toContain("App links are off");
    // Nothing to review on X11, and no setup step without a way to take it.
    await vi.waitFor(() => expect(container!.textContent).toContain("Screenshot folder"));
    expect(container!.textContent).not.toContain("Review permissions");
    expect(container!.textContent).not.toContain("First share or export");
    expect(bridge.callsOf("complete_app_control_request").map((c) => c.args.id)).toEqual(["acr_1"]);
    await click(button("Sign in"));
    expect(view()).toBe("sign-in");
  });
});

// The update badge and the account menu's update item over the shell's updater operations.
describe("MainApp updates", { timeout: 30_000 }, () => {
  const NEWER = { rid: 7, currentVersion: "0.5.200", version: "0.5.201", date: null, body: "Faster" };
  const updater = (check: unknown, extra: Parameters<typeof fakeBridge>[0] = {}) => ({
    updater_proxy: ok(null),
    "shell:updater.check": ok(check),
    "shell:resources.close": ok(),
    ...extra,
  });
  const badge = () => container!.querySelector<HTMLButtonElement>("button[data-update-badge]");
  const updateItem = () => document.querySelector("[data-update-item]")?.textContent ?? null;
  async function openAccountMenu() {
    await act(async () => {
      button("Ada Lovelace")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
    });
    await flush();
  }

  it("no update: the badge stays hidden and the menu's check ends up to date", async () => {
    const bridge = await mount(updater(null));
    expect(view()).toBe("main");
    expect(bridge.callsOf("shell:updater.check")).toHaveLength(1);
    expect(badge()).toBeNull();
    await openAccountMenu();
    expect(updateItem()).toBe("Check for updates");
    bridge.answer("shell:updater.check", ok(null));
    await click(document.querySelector("[data-update-item]")!.closest('[role="menuitem"]')!);
    expect(updateItem()).toBe("Quillo is up to date");
    expect(badge()).toBeNull();
  });

  it("an available version shows on the badge and in the menu, signed out too", async () => {
    await mount(updater(NEWER), false);
    expect(view()).toBe("sign-in");
    expect(badge()?.textContent).toBe("Update");
    expect(badge()?.getAttribute("aria-label")).toBe("Install Quillo v0.5.201");
  });

  it("installing shows the download's progress, a failure offers a retry, and a success restarts", async () => {
    const bridge = await mount(
      updater(NEWER, {
        "shell:updater.download_and_install": [fail("The update download was incomplete."), ok()],
        prepare_updater_relaunch: ok(),
        "shell:process.restart": ok(),
      }),
      true,
      { delays: { "shell:updater.download_and_install": [5_000, 0] } },
    );
    await openAccountMenu();
    expect(updateItem()).toBe("Update to v0.5.201");
    expect(badge()?.textContent).toBe("Update");

    // The first attempt: progress while the download runs, then its failure.
    await act(async () => badge()!.click());
    await flush();
    await act(async () => bridge.push("quillo-update-download-progress", { received: 420, total: 1000 }));
    await flush();
    expect(badge()?.getAttribute("aria-busy")).toBe("true");
    expect(badge()?.textContent).toBe("42%");
    expect(updateItem()).toBe("Installing update");
    await flush(5_000);
    expect(badge()?.textContent).toBe("Retry update");
    expect(updateItem()).toBe("Retry update to v0.5.201");
    expect(bridge.callsOf("shell:process.restart")).toHaveLength(0);

    // The retry installs from a fresh check, marks the relaunch and restarts.
    await act(async () => badge()!.click());
    await flush();
    const order = bridge.calls.map((c) => c.command).filter((c) => c.startsWith("shell:updater") || c === "prepare_updater_relaunch" || c === "shell:process.restart");
    expect(order.slice(-4)).toEqual(["shell:updater.check", "shell:updater.download_and_install", "prepare_updater_relaunch", "shell:process.restart"]);
    expect(bridge.callsOf("shell:updater.download_and_install").map((c) => c.args)).toEqual([{ rid: 7 }, { rid: 7 }]);
  });
});
