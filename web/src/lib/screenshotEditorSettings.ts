// The markup editor's settings, shared by the editor page and the main window's settings view
// through the pages' local storage.
export const EDITOR_SETTINGS_KEY = "quillo.screenshot-editor-settings.v1";

export const EDITOR_TOOLS = [
  { value: "select", label: "Select", key: "V" },
  { value: "arrow", label: "Arrow", key: "A" },
  { value: "rectangle", label: "Rectangle", key: "R" },
  { value: "ellipse", label: "Ellipse", key: "O" },
  { value: "blur", label: "Blur", key: "B" },
  { value: "pixelate", label: "Pixelate", key: "X" },
  { value: "pen", label: "Pen", key: "P" },
  { value: "text", label: "Text", key: "T" },
  { value: "crop", label: "Crop", key: "C" },
] as const;
export type EditorTool = (typeof EDITOR_TOOLS)[number]["value"];

export const EDITOR_COLORS = [
  { value: "red", label: "Red", hex: "#ef4444" },
  { value: "orange", label: "Orange", hex: "#f97316" },
  { value: "yellow", label: "Yellow", hex: "#facc15" },
  { value: "green", label: "Green", hex: "#22c55e" },
  { value: "blue", label: "Blue", hex: "#3b82f6" },
  { value: "purple", label: "Purple", hex: "#a855f7" },
  { value: "white", label: "White", hex: "#ffffff" },
  { value: "black", label: "Black", hex: "#171717" },
] as const;
export type EditorColor = (typeof EDITOR_COLORS)[number]["value"];

export const LINE_WIDTHS = [
  { value: 2, label: "Thin" },
  { value: 4, label: "Medium" },
  { value: 8, label: "Thick" },
] as const;
export const TEXT_SIZES = [
  { value: 20, label: "Small" },
  { value: 32, label: "Medium" },
  { value: 48, label: "Large" },
] as const;

export interface ScreenshotEditorSettings {
  tool: EditorTool;
  color: EditorColor;
  strokeWidth: 2 | 4 | 8;
  fontSize: 20 | 32 | 48;
  keepToolAfterDrawing: boolean;
}

export const DEFAULT_EDITOR_SETTINGS: ScreenshotEditorSettings = {
  tool: "arrow",
  color: "red",
  strokeWidth: 4,
  fontSize: 32,
  keepToolAfterDrawing: true,
};

function oneOf<T>(allowed: readonly { value: T }[], v: unknown, fallback: T): T {
  return allowed.some((a) => a.value === v) ? (v as T) : fallback;
}

// Each field is taken only when it is an allowed value; anything else falls back to its default.
export function parseEditorSettings(text: string | null): ScreenshotEditorSettings {
  let raw: Record<string, unknown> = {};
  try {
    const parsed: unknown = text === null ? null : JSON.parse(text);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) raw = parsed as Record<string, unknown>;
  } catch {
    raw = {};
  }
  const d = DEFAULT_EDITOR_SETTINGS;
  return {
    tool: oneOf(EDITOR_TOOLS, raw.tool, d.tool),
    color: oneOf(EDITOR_COLORS, raw.color, d.color),
    strokeWidth: oneOf(LINE_WIDTHS, raw.strokeWidth, d.strokeWidth),
    fontSize: oneOf(TEXT_SIZES, raw.fontSize, d.fontSize),
    keepToolAfterDrawing: typeof raw.keepToolAfterDrawing === "boolean" ? raw.keepToolAfterDrawing : d.keepToolAfterDrawing,
  };
}

export function readEditorSettings(storage: Pick<Storage, "getItem"> = localStorage): ScreenshotEditorSettings {
  try {
    return parseEditorSettings(storage.getItem(EDITOR_SETTINGS_KEY));
  } catch {
    return { ...DEFAULT_EDITOR_SETTINGS };
  }
}

// Merges the change into the record as stored just now, so another window's change survives.
export function writeEditorSettings(
  patch: Partial<ScreenshotEditorSettings>,
  storage: Pick<Storage, "getItem" | "setItem"> = localStorage,
): ScreenshotEditorSettings {
  const next = { ...readEditorSettings(storage), ...patch };
  storage.setItem(EDITOR_SETTINGS_KEY, JSON.stringify(next));
  return next;
}
