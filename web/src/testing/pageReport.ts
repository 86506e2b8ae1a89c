// Built into the end-to-end variant of the pages only (vite build --mode e2e): once the page shell
// has started, each page tells the test what WebKitGTK made of it, through the shell's test
// command. The main window then stores the dark theme when it shows the light one (its own page
// keeps the one it shows), so the next load of every window can show that it took the theme
// another window stored; it never switches back, or a later load would race the other windows.
import { invoke } from "../shell/bridge";
import { events } from "../shell";
import { readAppTheme, APP_THEME_KEY } from "../shell/theme";
import { currentWindowLabel } from "../shell/windowLabel";
import { reportChanges } from "./reportChanges";

async function report(): Promise<void> {
  await document.fonts.ready;
  const faces = await Promise.all(
    ['400 16px "DM Sans"', '700 16px "DM Sans"', '400 16px "Old Standard TT"', '700 16px "Old Standard TT"'].map(async (f) => {
      try {
        return (await document.fonts.load(f)).map((face) => `${face.family.replace(/"/g, "")} ${face.weight}`);
      } catch {
        return [];
      }
    }),
  );
  const background = (e: Element | null) => (e ? getComputedStyle(e).backgroundColor : "none");
  const label = currentWindowLabel();
  const state = {
    window: label,
    theme: document.documentElement.dataset.theme ?? null,
    stored: localStorage.getItem(APP_THEME_KEY),
    classes: [...document.documentElement.classList].sort(),
    fonts: faces.flat(),
    failedFonts: [...document.fonts].filter((f) => f.status === "error").map((f) => f.family),
    // Where the faces come from: the style sheet's own folder, which is the program's scheme.
    sheet: document.styleSheets[0]?.href ?? null,
    fontSources: [...document.styleSheets].flatMap((sheet) =>
      [...sheet.cssRules].filter((r) => r instanceof CSSFontFaceRule).map((r) => (r as CSSFontFaceRule).style.getPropertyValue("src")),
    ),
    backgrounds: [background(document.documentElement), background(document.body), background(document.getElementById("root"))],
  };
  await invoke("shell_page_ready", { label: `report:${JSON.stringify(state)}` });
  if (label === null && readAppTheme() !== "dark") localStorage.setItem(APP_THEME_KEY, "dark");
  if (label === null) await openNewestTake();
  if (label === "zoom-editor") await (await import("./zoomEditorReport")).reportZoomEditor();
  // The camera bubble's window is made when it is first shown; its page reports its camera.
  if (label === "recorder") await invoke("show_camera_preview_window").catch(() => undefined);
}

// A home with a local take opens it in the zoom editor, which then reports what it loaded; unless
// the test opens it the user's way (the stored switch below).
export const OPEN_NEWEST_TAKE_KEY = "quillo.e2e.open-newest-take";
async function openNewestTake(): Promise<void> {
  if (localStorage.getItem(OPEN_NEWEST_TAKE_KEY) === "off") return;
  const takes = await invoke<{ id: string }[]>("zoom_list_recordings");
  if (takes.length > 0) await invoke("open_zoom_editor", { recordingId: takes[0]!.id });
}

export function startPageReport(): void {
  // A console line with secrets in it, which the debug log must store redacted.
  if (currentWindowLabel() === null) console.warn("e2e console line token=e2e-secret-value for someone@example.org", { password: "e2e-password" });
  // After the shell's own start-up (the app mounts within the same task or the next).
  setTimeout(() => void report().catch(() => undefined), 300);
}

// The main window's navigation bar: whether its screenshot and record buttons can be pressed and
// their centres in window pixels, whenever that changes, so that a test can press them where
// WebKitGTK drew them and follow their launch. The bar shows once the main layout does; a layout
// that moves without a change to the page is caught by looking again a few times a second.
function navigationReport(): void {
  reportChanges(() => {
    const nav = document.querySelector<HTMLElement>('nav[aria-label="Quillo navigation"]');
    const button = (id: string) => {
      const b = nav?.querySelector<HTMLButtonElement>(`[data-testid=${id}]`);
      if (!b) return "none";
      const r = b.getBoundingClientRect();
      const scale = window.devicePixelRatio || 1;
      return `${b.disabled ? "off" : "on"}@${Math.round((r.x + r.width / 2) * scale)},${Math.round((r.y + r.height / 2) * scale)}`;
    };
    return nav ? `navigation:screenshot=${button("navigation-screenshot")} record=${button("navigation-record")}` : "navigation:none";
  });
}

if (currentWindowLabel() === null) void document.fonts.ready.then(navigationReport);

// The main window's account and cloud library: the sign-in view's button and alert, the cards of
// the uploaded recordings, the "Upload video" button and the open notices, whenever that changes,
// so that a test can follow a sign-in and an upload on the page and press what WebKitGTK drew.
function cloudReport(): void {
  const scale = window.devicePixelRatio || 1;
  const box = (e: Element) => {
    const r = e.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * scale));
  };
  const control = (b: HTMLButtonElement | null | undefined) => {
    if (!b) return null;
    const [x, y, w, h] = box(b) as [number, number, number, number];
    return { text: b.textContent?.trim() ?? "", enabled: !b.disabled, at: [Math.round(x + w / 2), Math.round(y + h / 2)], box: [x, y, w, h] };
  };
  reportChanges(() => {
    const library = document.querySelector<HTMLElement>("section[data-library=recordings]");
    const cards = library ? [...library.querySelectorAll<HTMLElement>("article[data-recording-id]")] : null;
    const state = {
      signIn: control(document.querySelector<HTMLButtonElement>("button[data-sign-in-button]")),
      alert: document.querySelector("[role=alert]")?.textContent?.trim() ?? null,
      recordings: cards ? cards.map((a) => ({ id: a.dataset.recordingId, name: a.getAttribute("aria-label"), box: box(a) })) : null,
      upload: control([...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === "Upload video")),
      notices: [...document.querySelectorAll("li[data-swipe-direction][data-state=open]")].map((n) => ({ text: n.textContent?.trim() ?? "", box: box(n) })),
    };
    return `cloud:${JSON.stringify(state)}`;
  });
}

if (currentWindowLabel() === null) void document.fonts.ready.then(cloudReport);

// The camera bubble's window: what opening a camera gives in this web view, and whether its
// picture moves (two small frames 600 ms apart).
async function cameraReport(): Promise<void> {
  const { openCamera, stopStream, cameraErrorLabel, cameraErrorDetail } = await import("../apps/CameraPreviewApp/cameraStream");
  let state: Record<string, unknown>;
  // The recorder page hides the bubble while it is not wanted, which can come after the report's
  // show, and WebKit holds a hidden page's camera request; so the window is shown again whenever
  // it is hidden until the camera has answered. The first camera use can take long on a busy
  // machine (GStreamer starts in the web process), hence the generous limit.
  const startVisibility = document.visibilityState;
  let answered = false;
  const keepShown = setInterval(() => {
    if (!answered && document.visibilityState !== "visible") void invoke("show_camera_preview_window").catch(() => undefined);
  }, 500);
  const asked = performance.now();
  try {
    const stream = await Promise.race([
      openCamera(null),
      new Promise<never>((_, reject) =>
        setTimeout(
          () => reject(Object.assign(new Error(`no answer from the camera in 45 s (page ${document.visibilityState}, visible at start ${startVisibility})`), { name: "TimeoutError" })),
          45_000,
        ),
      ),
    ]).finally(() => {
      answered = true;
      clearInterval(keepShown);
    });
    const answerMs = Math.round(performance.now() - asked);
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play().catch(() => undefined);
    for (let i = 0; i < 100 && video.videoWidth === 0; i++) await new Promise((r) => setTimeout(r, 50));
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 48;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    const sample = () => {
      ctx.drawImage(video, 0, 0, 64, 48);
      return ctx.getImageData(0, 0, 64, 48).data;
    };
    const a = sample();
    await new Promise((r) => setTimeout(r, 600));
    const b = sample();
    let diff = 0;
    for (let i = 0; i < a.length; i++) diff += Math.abs(a[i]! - b[i]!);
    state = { camera: "live", width: video.videoWidth, height: video.videoHeight, change: diff / a.length, label: stream.getVideoTracks()[0]?.label ?? "", answerMs };
    stopStream(stream);
  } catch (error) {
    const answerMs = Math.round(performance.now() - asked);
    state = { camera: cameraErrorLabel(error), detail: cameraErrorDetail(error), name: (error as { name?: unknown } | null)?.name ?? null, answerMs };
  }
  await invoke("shell_page_ready", { label: `camera:${JSON.stringify(state)}` });
  await invoke("hide_camera_preview_window").catch(() => undefined);
}

if (currentWindowLabel() === "recorder-camera") {
  setTimeout(
    () =>
      void cameraReport().catch((error: unknown) =>
        invoke("shell_page_ready", { label: `camera:${JSON.stringify({ camera: "report failed", detail: String(error) })}` }).catch(() => undefined),
      ),
    500,
  );
}

// The bubble as the camera page shows it (opening, live, off or error, and the size of the picture
// its video plays) whenever that changes, for the runs that record it.
if (currentWindowLabel() === "recorder-camera") {
  reportChanges(() => {
    const bubble = document.querySelector<HTMLElement>("[data-camera-state]");
    if (!bubble) return null;
    const video = bubble.querySelector("video");
    return `bubble:${JSON.stringify({ state: bubble.dataset.cameraState ?? null, width: video?.videoWidth ?? 0, height: video?.videoHeight ?? 0 })}`;
  });
}

// The scrolling capture's controls: what the panel shows whenever it changes (its state, the size
// line, and each button's state and centre), so that a test can follow the capture on the page
// itself and press the buttons where WebKitGTK drew them.
function scrollingControlsReport(): void {
  reportChanges(() => {
    const panel = document.querySelector<HTMLElement>("[data-testid=scrolling-controls-panel]");
    if (!panel) return null;
    const button = (name: string) => {
      const b = [...panel.querySelectorAll("button")].find((e) => e.textContent?.trim() === name);
      if (!b) return "none";
      const r = b.getBoundingClientRect();
      return `${b.disabled ? "off" : "on"}@${Math.round(r.x + r.width / 2)},${Math.round(r.y + r.height / 2)}`;
    };
    const size = (panel.querySelector("[data-testid=scrolling-size]")?.textContent ?? "").replace(" × ", "x") || "none";
    return `scrolling:state=${panel.dataset.state ?? "none"} size=${size} done=${button("Done")} cancel=${button("Cancel")}`;
  }, { poll: false });
}

// Each update as it reaches the page, whether or not the page has drawn it yet.
function scrollingUpdatesReport(): void {
  void events.scrollingCaptureUpdated.listen(({ payload }) => {
    const p = payload as { sessionId?: unknown; state?: unknown; height?: unknown };
    const label = `scrolling-update:${String(p.sessionId)}:${String(p.state)}:${String(p.height)}`;
    void invoke("shell_page_ready", { label }).catch(() => undefined);
  });
}

if (currentWindowLabel() === "scrolling-capture-controls") {
  scrollingUpdatesReport();
  setTimeout(scrollingControlsReport, 0);
}

// The main window's update state whenever it changes: the title bar's badge as drawn (its label,
// accessible name, busy state and centre in window pixels), the account menu's update item label
// and the error the tooltips show, so that a test can press the badge and follow the install.
async function updateReport(): Promise<void> {
  const { updateMenuItem, updateStore } = await import("../lib/updateStore");
  const send = reportChanges(() => {
    const badge = document.querySelector<HTMLButtonElement>("button[data-update-badge]");
    const r = badge?.getBoundingClientRect();
    const scale = window.devicePixelRatio || 1;
    const snapshot = updateStore().getSnapshot();
    const state = {
      badge: badge ? (badge.textContent ?? "").trim() : null,
      name: badge?.getAttribute("aria-label") ?? null,
      busy: badge?.getAttribute("aria-busy") === "true",
      x: r ? Math.round((r.x + r.width / 2) * scale) : null,
      y: r ? Math.round((r.y + r.height / 2) * scale) : null,
      menu: updateMenuItem(snapshot).label,
      error: snapshot.updateError,
    };
    return `update:${JSON.stringify(state)}`;
  });
  updateStore().subscribe(send);
}

if (currentWindowLabel() === null) void document.fonts.ready.then(updateReport);

// The recorder windows' controls, for the recording runs.
void import("./controlsReport").then((m) => m.startControlsReport());
