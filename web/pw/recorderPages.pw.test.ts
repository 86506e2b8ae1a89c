import { afterAll, afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const REC = "rec_abcdefghijklmnop";
const snapshot = (patch: Record<string, unknown> = {}) => ({
  clientRequestId: null,
  recordingId: REC,
  pid: 4242,
  status: "recording",
  recordingPageUrl: `https://quillo.app/recordings/${REC}`,
  exitCode: null,
  error: null,
  stdoutTail: [],
  stderrTail: [],
  startedAtUnixMs: 0,
  finishedAtUnixMs: null,
  stopRequested: false,
  captureElapsedMs: 83_000,
  captureStartedAtUnixMs: null,
  camera: false,
  cameraDeviceId: null,
  zoomMode: false,
  ...patch,
});

const DEVICES = {
  audioInputs: [
    { deviceId: "alsa_input.usb", label: "USB Audio Microphone", isDefault: false },
    { deviceId: "alsa_input.pci", label: "Built-in Audio Analog Stereo", isDefault: true },
  ],
  videoInputs: [{ deviceId: "/dev/video0", label: "Integrated Camera", isDefault: true }],
};

let opened: OpenedPage | null = null;
afterEach(async () => {
  await opened?.close();
  opened = null;
});

// The windows are transparent: a desktop-like backdrop shows how the surfaces read on light and
// dark content at once.
async function backdrop(page: Page): Promise<void> {
  await page.addStyleTag({
    content: "html.recorder-window.pw-backdrop { background: linear-gradient(90deg, #f4f1ea 0 50%, #23262b 50% 100%) !important; }",
  });
  await page.evaluate(() => document.documentElement.classList.add("pw-backdrop"));
}

async function openWindow(label: string, answers: Record<string, FakeAnswer | FakeAnswer[]>, viewport: { width: number; height: number }, storage: Record<string, string> = SIGNED_IN) {
  opened = await openPage(`index.html?window=${label}`, {
    viewport,
    storage,
    answers: {
      "shell:window.is_visible": ok(true),
      "shell:event.emit_to": ok(null),
      list_capture_devices: ok(DEVICES),
      get_recording_capture_target: ok({ kind: "display", display_index: 0 }),
      get_recording_status: ok(null),
      set_recorder_bar_position: ok(null),
      set_recorder_source_menu_open: ok(null),
      ...WINDOW_COMMANDS,
      ...answers,
    },
  });
  await backdrop(opened.page);
  return opened;
}

const BAR = { width: 760, height: 104 };
const SIGNED_IN = { "quillo.credential-reference": `native-v1:${"ab".repeat(32)}` };
const WINDOW_COMMANDS = Object.fromEntries(
  ["recorder_window", "camera_preview_window", "recording_overlay_window", "capture_bounds_window"].flatMap((w) => [
    [`show_${w}`, ok(null)],
    [`hide_${w}`, ok(null)],
  ]),
);

describe("recorder bar", () => {
  // The pointer jumps from one button to the next (one motion event, as a quick hand gives): the
  // first one's tooltip goes and the next one's shows.
  it("tooltips follow the pointer from button to button", async () => {
    const { page } = await openWindow("recorder", {}, BAR);
    const bar = page.getByRole("toolbar", { name: "Recorder" });
    const buttons = bar.getByRole("button");
    await bar.getByRole("button", { name: "Start recording" }).waitFor();
    const named: { name: string; x: number; y: number }[] = [];
    for (const b of await buttons.all()) {
      const box = await b.boundingBox();
      const name = await b.getAttribute("aria-label");
      if (box && name && (await b.isEnabled())) named.push({ name, x: box.x + box.width / 2, y: box.y + box.height / 2 });
    }
    named.sort((a, b) => a.x - b.x);
    const [from, to] = named.slice(-2);
    await page.mouse.move(from!.x, from!.y);
    await page.getByRole("tooltip", { name: from!.name }).waitFor();
    await page.mouse.move(to!.x, to!.y);
    await page.getByRole("tooltip", { name: to!.name }).waitFor({ timeout: 2000 });
    expect(await page.getByRole("tooltip", { name: from!.name }).count()).toBe(0);
  });

  it.each([
    ["idle", ok(null), "idle", null],
    ["starting", ok(snapshot({ status: "starting", captureElapsedMs: 0 })), "startingCapture", "Starting…"],
    ["recording", ok(snapshot()), "recording", "Recording 1:23"],
    ["paused", ok(snapshot({ status: "paused" })), "paused", "Paused 1:23"],
  ])("%s", async (name, status, pageStatus, label) => {
    const { page } = await openWindow("recorder", { get_recording_status: status }, BAR);
    const bar = page.getByRole("toolbar", { name: "Recorder" });
    await page.locator(`[role="toolbar"][data-status="${pageStatus}"]`).waitFor();
    if (label) expect(await bar.getByRole("status").innerText()).toBe(label);
    else expect(await bar.getByRole("status").count()).toBe(0);
    const stop = bar.getByRole("button", { name: pageStatus === "startingCapture" ? "Cancel recording" : "Stop recording" });
    expect(await stop.getAttribute("tabindex")).toBe("-1");
    await saveThemeScreenshots(page, "recorder", `bar-${name}`);
  });

  it("a start that fails shows the summary and its reason in the destructive colour and allows another start", async () => {
    const { page, calls } = await openWindow("recorder", { check_access: fail("Desktop sign-in has ended. Sign in again.") }, BAR);
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.locator('[role="toolbar"][data-status="failed"]').waitFor();
    expect(await page.getByRole("status").innerText()).toBe("Could not start: Desktop sign-in has ended. Sign in again.");
    expect(await page.getByRole("button", { name: "Start recording" }).isEnabled()).toBe(true);
    const sent = (await calls()).map((c) => c.command);
    expect(sent.indexOf("hide_capture_bounds_window")).toBeLessThan(sent.indexOf("check_access"));
    expect(sent).toContain("show_recorder_window");
    await saveThemeScreenshots(page, "recorder", "bar-failed");
  });

  it("signed out, the bar says so and its press opens the main window instead of trying", async () => {
    const { page, calls } = await openWindow("recorder", { show_main_window: ok(null) }, BAR, {});
    const bar = page.getByRole("toolbar", { name: "Recorder" });
    expect(await bar.getByRole("status").innerText()).toBe("Sign in to record");
    await bar.getByRole("button", { name: "Sign in to record" }).click();
    await expect.poll(async () => (await calls()).map((c) => c.command)).toContain("show_main_window");
    expect((await calls()).map((c) => c.command)).not.toContain("check_access");
    await saveThemeScreenshots(page, "recorder", "bar-signed-out");
  });

  it("the stop button ignores the keyboard", async () => {
    const { page, calls } = await openWindow("recorder", { get_recording_status: ok(snapshot()), stop_recording: ok(null) }, BAR);
    await page.locator('[role="toolbar"][data-status="recording"]').waitFor();
    const stop = page.getByRole("button", { name: "Stop recording" });
    await stop.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    expect((await calls()).filter((c) => c.command === "stop_recording")).toHaveLength(0);
    await stop.click();
    await expect.poll(async () => (await calls()).filter((c) => c.command === "stop_recording").length).toBe(1);
  });

  it("the microphone menu opens away from the bottom edge with the default device first", async () => {
    const { page } = await openWindow("recorder", {}, { width: 760, height: 320 }, { "quillo.recorder-settings": JSON.stringify({ microphone: "alsa_input.pci" }) });
    await page.getByRole("button", { name: "Choose Microphone" }).click();
    const menu = page.getByRole("menu");
    await menu.waitFor();
    expect(await menu.getByRole("menuitemcheckbox").allInnerTexts()).toEqual(["Built-in Audio Analog Stereo (Default)", "USB Audio Microphone"]);
    await saveThemeScreenshots(page, "recorder", "bar-microphone-menu");
  });

  it("a left-edge bar is vertical and asks for its window size", async () => {
    const { page, calls } = await openWindow("recorder", { fit_recorder_bar_window: ok(null) }, { width: 100, height: 560 }, { "quillo.recorder-settings": JSON.stringify({ barPosition: "left", includeCamera: true }) });
    await page.locator('[role="toolbar"][aria-orientation="vertical"]').waitFor();
    await expect.poll(async () => (await calls()).some((c) => c.command === "fit_recorder_bar_window")).toBe(true);
    await saveThemeScreenshots(page, "recorder", "bar-vertical");
  });

  // In the window the desktop program fits to a vertical bar (its room for tooltips on the inner
  // side), a hovered button's tooltip opens beside the bar towards the screen's inside, whole.
  it.each(["left", "right"])("at the %s edge a tooltip shows whole beside the bar", async (edge) => {
    const { page } = await openWindow("recorder", { fit_recorder_bar_window: ok(null) }, { width: 234, height: 355 }, { ...SIGNED_IN, "quillo.recorder-settings": JSON.stringify({ barPosition: edge }) });
    const bar = page.locator('[role="toolbar"][aria-orientation="vertical"]');
    await bar.waitFor();
    const button = page.getByRole("button", { name: "Start recording" });
    await button.hover();
    const tip = page.getByRole("tooltip", { name: "Start recording" });
    await tip.waitFor();
    const content = page.locator("[data-radix-popper-content-wrapper] > *").first();
    await expect.poll(async () => (await content.boundingBox())?.width ?? 0).toBeGreaterThan(0);
    const b = (await button.boundingBox())!;
    const t = (await content.boundingBox())!;
    expect(t.x).toBeGreaterThanOrEqual(0);
    expect(t.x + t.width).toBeLessThanOrEqual(234);
    if (edge === "left") expect(t.x).toBeGreaterThanOrEqual(b.x + b.width);
    else expect(t.x + t.width).toBeLessThanOrEqual(b.x);
    await saveThemeScreenshots(page, "recorder", `bar-vertical-${edge}-tooltip`);
  });
});

describe("recording overlay", () => {
  const OVERLAY = { width: 320, height: 72 };
  it.each([
    ["recording", snapshot(), "1:23"],
    ["paused", snapshot({ status: "paused" }), "Paused · 1:23"],
  ])("%s", async (name, snap, time) => {
    const { page } = await openWindow("recording-overlay", { get_recording_status: ok(snap), fit_recorder_bar_window: ok(null) }, OVERLAY);
    const bar = page.getByRole("toolbar", { name: "Recording" });
    await bar.waitFor();
    expect(await bar.getByRole("timer").innerText()).toContain(time);
    await saveThemeScreenshots(page, "overlay", `overlay-${name}`);
  });

  it("discard asks first, and a failed action shows Failed", async () => {
    const { page, calls } = await openWindow(
      "recording-overlay",
      { get_recording_status: ok(snapshot()), fit_recorder_bar_window: ok(null), pause_recording: fail("Recording is already stopping.") },
      { width: 400, height: 72 },
    );
    await page.getByRole("toolbar", { name: "Recording" }).waitFor();
    await page.getByRole("button", { name: "Discard recording", exact: true }).click();
    await page.getByRole("button", { name: "Discard recording?" }).waitFor();
    expect((await calls()).filter((c) => c.command === "cancel_recording")).toHaveLength(0);
    await saveThemeScreenshots(page, "overlay", "overlay-discard-armed");
    await page.mouse.move(0, 0);
    await page.getByRole("button", { name: "Pause recording" }).click();
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").innerText()).toBe("Failed");
    await saveThemeScreenshots(page, "overlay", "overlay-failed");
  });
});

describe("capture bounds and camera bubble", () => {
  it("a region shows as a hole with its size", async () => {
    const monitor = { name: "HDMI-1", position: { x: 0, y: 0 }, size: { width: 1040, height: 720 }, scaleFactor: 1 };
    const { page } = await openWindow(
      "capture-bounds",
      { "shell:window.current_monitor": ok(monitor), get_recording_capture_target: ok({ kind: "region", x: 220, y: 140, width: 600, height: 400 }) },
      { width: 1040, height: 720 },
    );
    await page.locator('[data-capture-bounds="hole"]').waitFor({ state: "attached" });
    expect(await page.getByTestId("bounds-size").innerText()).toBe("600 × 400");
    await saveThemeScreenshots(page, "capture-bounds", "region");
  });

  it("without a camera the bubble says so", async () => {
    const { page } = await openWindow("recorder-camera", {}, { width: 160, height: 160 }, { "quillo.recorder-settings": JSON.stringify({ includeCamera: true }) });
    await page.locator('[data-camera-state="error"]').waitFor();
    const text = await page.getByRole("alert").innerText();
    expect(["Camera not found", "Camera access off", "Camera unavailable"]).toContain(text);
    await saveThemeScreenshots(page, "camera", "no-camera");
  });
});
