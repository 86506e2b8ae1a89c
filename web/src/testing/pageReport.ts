// Built into the end-to-end variant of the pages only (vite build --mode e2e): once the page shell
// has started, each page tells the test what WebKitGTK made of it, through the shell's test
// command. The main window then stores the dark theme when it shows the light one (its own page
// keeps the one it shows), so the next load of every window can show that it took the theme
// another window stored; it never switches back, or a later load would race the other windows.
import { invoke } from "../shell/bridge";
import { readAppTheme, APP_THEME_KEY } from "../shell/theme";
import { currentWindowLabel } from "../shell/windowLabel";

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
}

// A home with a local take opens it in the zoom editor, which then reports what it loaded.
async function openNewestTake(): Promise<void> {
  const takes = await invoke<{ id: string }[]>("zoom_list_recordings");
  if (takes.length > 0) await invoke("open_zoom_editor", { recordingId: takes[0]!.id });
}

export function startPageReport(): void {
  // A console line with secrets in it, which the debug log must store redacted.
  if (currentWindowLabel() === null) console.warn("e2e console line token=e2e-secret-value for someone@example.org", { password: "e2e-password" });
  // After the shell's own start-up (the app mounts within the same task or the next).
  setTimeout(() => void report().catch(() => undefined), 300);
}
