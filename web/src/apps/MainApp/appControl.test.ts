import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fail, ok, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { pendingDebugLogEntries, resetDebugLogForTests } from "../../lib/debugLog";
import { APP_LINKS_NOTICE, createAppControl, FlowWaitsForTests, UPLOAD_SIGN_IN_TEXT, type AppControl, type AppControlHost } from "./appControl";
import { APP_CONTROL_SETTINGS_KEY, parseAppControlSettings } from "./appControlSettings";

const NOW = 1_800_000_000_000;
// Every control of a test stops with it, so none answers the next test's events.
const started: AppControl[] = [];

function request(id: string, action: Record<string, unknown>, receivedAtMs = NOW) {
  return { id, source: "deep-link", receivedAtMs, action };
}

interface Fixture {
  bridge: FakeBridgeHandle;
  control: AppControl;
  host: AppControlHost & { signedIn: boolean; checking: boolean; summary: string | null; pages: string[]; sections: string[]; debugLogsOpened: number; resets: number };
}

function setup(answers: Parameters<typeof fakeBridge>[0], opts: { allow?: boolean; signedIn?: boolean; delays?: Record<string, number> } = {}): Fixture {
  localStorage.clear();
  if (opts.allow ?? true) localStorage.setItem(APP_CONTROL_SETTINGS_KEY, JSON.stringify({ allowDeepLinkControl: true }));
  const bridge = fakeBridge(
    { show_main_window: ok(), complete_app_control_request: ok(), set_screenshot_auth_context: ok(), "shell:event.emit_to": ok(), ...answers },
    { delays: opts.delays },
  );
  const host = {
    signedIn: opts.signedIn ?? false,
    checking: false,
    summary: null as string | null,
    pages: [] as string[],
    sections: [] as string[],
    debugLogsOpened: 0,
    resets: 0,
    isSignedIn() {
      return host.signedIn;
    },
    isSignInChecking() {
      return host.checking;
    },
    accessKey: () => (host.signedIn ? " native-v1:key " : ""),
    apiBaseUrl: () => "https://quillo.app",
    refreshStoredSignIn: async () => host.signedIn,
    setErrorSummary(t: string | null) {
      host.summary = t;
    },
    includeSystemAudio: () => true,
    navigatePage: (p: string) => void host.pages.push(p),
    navigateSettings: (s: string) => void host.sections.push(s),
    openDebugLogs: () => void (host.debugLogsOpened += 1),
    resetGuideRecordingStep: () => void (host.resets += 1),
    now: () => NOW,
  };
  const control = createAppControl(host);
  started.push(control);
  return { bridge, host, control };
}

// Lets every answer that is due arrive and every promise chain behind it run. A zero delay set
// while the fake clock ticks is due a millisecond later, so each round moves the clock by one.
async function flush(ms = 0) {
  const settle = async () => {
    for (let i = 0; i < 40; i++) await vi.advanceTimersByTimeAsync(1);
  };
  await settle();
  if (ms > 0) await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

const logged = (category: string) => pendingDebugLogEntries().filter((e) => e.category === category).map((e) => e.message);
const acked = (b: FakeBridgeHandle) => b.callsOf("complete_app_control_request").map((c) => c.args.id);

beforeEach(() => {
  vi.useFakeTimers();
  resetDebugLogForTests();
});
afterEach(() => {
  for (const c of started.splice(0)) c.stop();
  vi.useRealTimers();
});

describe("app-control requests", () => {
  it("capture-fullscreen with output copy captures with exactly the copy actions and is acknowledged", async () => {
    const { bridge, control } = setup({
      claim_app_control_request: [ok(request("acr_1", { kind: "capture-fullscreen", output: "copy" })), ok(null)],
      capture_screenshot_full_screen_from_shortcut: ok({ id: "sht_a" }),
    });
    await control.start();
    await flush();
    expect(bridge.callsOf("capture_screenshot_full_screen_from_shortcut").map((c) => c.args)).toEqual([
      { actions: { copyImage: true, saveOffline: false, upload: false, extractText: false } },
    ]);
    // Signed out and not uploading: the capture goes on with an empty context.
    expect(bridge.callsOf("set_screenshot_auth_context").map((c) => c.args)).toEqual([{ request: { accessKey: null, apiBaseUrl: null } }]);
    expect(acked(bridge)).toEqual(["acr_1"]);
    expect(control.getSnapshot().launchState).toBe("idle");
  });

  it.each([
    ["default", null],
    ["save", { copyImage: false, saveOffline: true, upload: false, extractText: false }],
  ])("output %s sends %j as actions", async (output, actions) => {
    const { bridge, control } = setup({
      claim_app_control_request: [ok(request("acr_1", { kind: "capture-area", output })), ok(null)],
      get_screenshot_settings: ok({ defaultActions: { upload: false } }),
      show_screenshot_capture_picker_from_shortcut: ok(null),
    });
    await control.start();
    await flush();
    expect(bridge.callsOf("show_screenshot_capture_picker_from_shortcut")[0]?.args).toEqual({ actions });
  });

  // With App links off only the gated kinds are refused; every request is acknowledged.
  it.each([
    [{ kind: "capture-area", output: "default" }, true, null],
    [{ kind: "capture-scrolling", output: "copy" }, true, null],
    [{ kind: "capture-fullscreen", output: "upload" }, true, null],
    [{ kind: "start-recording" }, true, null],
    [{ kind: "stop-recording" }, true, null],
    [{ kind: "capture-history" }, false, "show_screenshot_capture_history"],
    [{ kind: "open-recordings" }, false, null],
    [{ kind: "open-screenshots" }, false, null],
    [{ kind: "open-settings", section: "recording" }, false, null],
    [{ kind: "open-debug-logs" }, false, null],
  ])("app links off: %j refused=%s", async (action, refused, command) => {
    const { bridge, control, host } = setup(
      {
        claim_app_control_request: [ok(request("acr_9", action)), ok(null)],
        show_screenshot_capture_history: ok(3),
      },
      { allow: false },
    );
    host.summary = "old";
    await control.start();
    await flush();
    const captureCommands = bridge.calls.filter((c) => /capture_picker|full_screen|stop_recording|scrolling/.test(c.command));
    expect(captureCommands).toEqual([]);
    expect(acked(bridge)).toEqual(["acr_9"]);
    if (refused) {
      expect(control.getSnapshot().appLinksNotice).toBe(APP_LINKS_NOTICE);
      expect(host.sections).toEqual(["app"]);
      expect(host.summary).toBeNull();
      expect(bridge.callsOf("show_main_window")).toHaveLength(1);
    } else {
      expect(control.getSnapshot().appLinksNotice).toBeNull();
      if (command) expect(bridge.callsOf(command)).toHaveLength(1);
      expect(host.debugLogsOpened).toBe(action.kind === "open-debug-logs" ? 1 : 0);
    }
    // Turning the switch on removes the notice and stores the choice.
    control.onAllowDeepLinkControlChange(true);
    expect(control.getSnapshot().appLinksNotice).toBeNull();
    expect(JSON.parse(localStorage.getItem(APP_CONTROL_SETTINGS_KEY)!)).toEqual({ allowDeepLinkControl: true });
  });

  it.each([
    [null, false],
    ['{"allowDeepLinkControl":true}', true],
    ['{"allowDeepLinkControl":"true"}', false],
    ['{"allowDeepLinkControl":1}', false],
    ["true", false],
    ["[true]", false],
    ["{not json", false],
  ])("stored setting %s reads as %s", (text, allow) => {
    expect(parseAppControlSettings(text).allowDeepLinkControl).toBe(allow);
  });

  it("uploading from a link while signed out asks for sign-in and captures nothing", async () => {
    const { bridge, control, host } = setup({
      claim_app_control_request: [ok(request("acr_2", { kind: "capture-fullscreen", output: "upload" })), ok(null)],
    });
    await control.start();
    await flush();
    expect(host.summary).toBe(UPLOAD_SIGN_IN_TEXT);
    expect(bridge.callsOf("capture_screenshot_full_screen_from_shortcut")).toEqual([]);
    expect(acked(bridge)).toEqual(["acr_2"]);
  });

  it("a failing claim ends the pass without an acknowledgement; the next event drains again", async () => {
    const { bridge, control } = setup({
      claim_app_control_request: [fail("App-control queue is unavailable."), ok(request("acr_3", { kind: "open-recordings" })), ok(null)],
    });
    await control.start();
    await flush();
    expect(logged("app-control.drain")).toEqual(["App-control drain failed"]);
    expect(acked(bridge)).toEqual([]);
    bridge.push("quillo-app-control-pending");
    await flush();
    expect(acked(bridge)).toEqual(["acr_3"]);
  });

  it("a failing acknowledgement is logged and the next request is still claimed", async () => {
    const { bridge, control, host } = setup({
      claim_app_control_request: [ok(request("acr_4", { kind: "open-screenshots" })), ok(request("acr_5", { kind: "open-recordings" })), ok(null)],
      complete_app_control_request: [fail("App-control request acknowledgement did not match."), ok()],
    });
    await control.start();
    await flush();
    expect(logged("app-control.ack")).toEqual(["App-control acknowledgement failed"]);
    expect(acked(bridge)).toEqual(["acr_4", "acr_5"]);
    expect(host.pages).toEqual(["screenshots", "recordings"]);
  });

  it("a region flow that ends before the picker answers does not hold the drain", async () => {
    const { bridge, control } = setup(
      {
        claim_app_control_request: [ok(request("acr_6", { kind: "capture-area", output: "copy" })), ok(null)],
        show_screenshot_capture_picker_from_shortcut: ok(7),
      },
      { delays: { show_screenshot_capture_picker_from_shortcut: 50 } },
    );
    await control.start();
    await flush();
    bridge.push("quillo-screenshot-region-flow-ended", 7);
    await flush(50);
    expect(acked(bridge)).toEqual(["acr_6"]);
    expect(logged("app-control.screenshot")).toEqual([]);
  });

  it("a stale flow id releases nothing; the wait ends after ten minutes", async () => {
    const { bridge, control } = setup({
      claim_app_control_request: [ok(request("acr_7", { kind: "capture-area", output: "copy" })), ok(request("acr_8", { kind: "open-recordings" })), ok(null)],
      show_screenshot_capture_picker_from_shortcut: ok(8),
    });
    await control.start();
    await flush();
    bridge.push("quillo-screenshot-region-flow-ended", 5);
    await flush(599_000);
    expect(acked(bridge)).toEqual([]);
    // Requests behind it wait, also when they are announced.
    bridge.push("quillo-app-control-pending");
    await flush(1_000);
    expect(logged("app-control.screenshot")).toEqual(["Timed out waiting for screenshot picker flow"]);
    expect(acked(bridge)).toEqual(["acr_7", "acr_8"]);
  });

  it("remembers 128 ended flows and forgets the oldest after that", async () => {
    const waits = new FlowWaitsForTests(() => undefined);
    for (let id = 1; id <= 129; id++) waits.ended_(id);
    expect(waits.hasEnded(1)).toBe(false);
    expect(waits.hasEnded(2)).toBe(true);
    expect(waits.hasEnded(129)).toBe(true);
  });

  it("a flow-error event sets the overlay's error with the friendly sentence and ends the launch", async () => {
    const { bridge, control } = setup({ claim_app_control_request: ok(null) });
    await control.start();
    bridge.push("quillo-recording-flow-error", { message: "  " });
    expect(control.getSnapshot().flowError).toEqual({ kind: "recording", message: "Recording failed." });
    bridge.push("quillo-screenshot-flow-error", { message: "connect ECONNREFUSED 127.0.0.1" });
    expect(control.getSnapshot().flowError).toEqual({
      kind: "screenshot",
      message: "Quillo couldn't connect right now. Check your network and try again.",
    });
    // The main window holds the banner, so each error brings it up, and again once a capture's
    // hold on the window has passed.
    await flush();
    expect(bridge.callsOf("show_main_window")).toHaveLength(2);
    await flush(800);
    expect(bridge.callsOf("show_main_window")).toHaveLength(4);
  });

  // Handed out again after its lease: acknowledged as expired, never captured.
  it.each([
    ["the same id claimed twice", [request("acr_r", { kind: "capture-fullscreen", output: "copy" }), request("acr_r", { kind: "capture-fullscreen", output: "copy" })], 1],
    ["a request older than the lease", [request("acr_o", { kind: "capture-fullscreen", output: "copy" }, NOW - 600_000)], 0],
  ])("%s is not replayed", async (_name, requests, captures) => {
    const { bridge, control } = setup({
      claim_app_control_request: [...requests.map((r) => ok(r)), ok(null)],
      capture_screenshot_full_screen_from_shortcut: ok({}),
    });
    await control.start();
    await flush();
    bridge.push("quillo-app-control-pending");
    await flush();
    expect(bridge.callsOf("capture_screenshot_full_screen_from_shortcut")).toHaveLength(captures);
    expect(acked(bridge)).toEqual(requests.map((r) => r.id));
    expect(logged("app-control.execute")).toContain("Expired app-control request acknowledged without running");
  });

  it("a request waits while the sign-in check runs and drains once it ends", async () => {
    const { bridge, control, host } = setup({ claim_app_control_request: [ok(request("acr_s", { kind: "stop-recording" })), ok(null)], stop_recording: ok() });
    host.checking = true;
    await control.start();
    bridge.push("quillo-app-control-pending");
    await flush();
    expect(bridge.callsOf("claim_app_control_request")).toEqual([]);
    host.checking = false;
    control.readinessChanged();
    await flush();
    expect(bridge.callsOf("stop_recording").map((c) => c.args)).toEqual([{ recordingId: null }]);
    expect(acked(bridge)).toEqual(["acr_s"]);
  });

  it("a recorder launch that needs sign-in resets the guide and opens no picker", async () => {
    const { bridge, control, host } = setup({});
    const launch = control.openRecorder();
    await flush();
    await launch;
    expect(host.resets).toBe(1);
    expect(bridge.callsOf("show_capture_picker_window")).toEqual([]);
    expect(control.getSnapshot().launchState).toBe("idle");
  });

  it("a failing picker shows the recorder error with its friendly text", async () => {
    const { control, host } = setup({
      show_capture_picker_window: fail("Capture picker native window did not appear"),
      set_recording_shortcut_context: ok(),
    });
    host.signedIn = true;
    const launch = control.openRecorder();
    await flush();
    await launch;
    expect(control.getSnapshot().flowError).toEqual({ kind: "recorder", message: "The system did not finish showing the recorder picker. Try again." });
    expect(host.resets).toBe(1);
  });
});
