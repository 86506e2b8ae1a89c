// Turning a key press into a global-shortcut accelerator. The words are the pages' copy of the
// desktop program's modifier table: Ctrl is "CommandOrControl" (the primary modifier, Control on
// Linux), the Super key "Super", Alt "Alt".
export const ACCELERATOR_MODIFIERS = [
  { word: "CommandOrControl", label: "Ctrl", held: (e: KeyPress) => e.ctrlKey },
  { word: "Super", label: "Super", held: (e: KeyPress) => e.metaKey },
  { word: "Alt", label: "Alt", held: (e: KeyPress) => e.altKey },
  { word: "Shift", label: "Shift", held: (e: KeyPress) => e.shiftKey },
] as const;

export type KeyPress = Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

const NAMED_KEYS = new Set(["ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Comma", "Enter", "Minus", "Period", "Slash", "Space"]);
const MODIFIER_CODES = /^(Shift|Control|Alt|Meta|OS|Super|Hyper)(Left|Right)?$|^(AltGraph|CapsLock|Fn|FnLock)$/;

export function isMainKey(code: string): boolean {
  return /^Digit[0-9]$/.test(code) || /^Key[A-Z]$/.test(code) || /^F[1-9][0-9]?$/.test(code) || NAMED_KEYS.has(code);
}

export function isModifierOnly(press: KeyPress): boolean {
  return MODIFIER_CODES.test(press.code) || ["Shift", "Control", "Alt", "Meta", "OS", "AltGraph", "Super", "Hyper"].includes(press.key);
}

export type RecordedKey = { kind: "cancel" } | { kind: "ignored" } | { kind: "accelerator"; accelerator: string };

// Escape ends listening; a modifier alone, a press without a modifier or a key outside the
// accepted list is ignored and listening goes on.
export function recordKeyPress(press: KeyPress): RecordedKey {
  if (press.code === "Escape" || press.key === "Escape") return { kind: "cancel" };
  if (isModifierOnly(press)) return { kind: "ignored" };
  const modifiers = ACCELERATOR_MODIFIERS.filter((m) => m.held(press)).map((m) => m.word);
  if (modifiers.length === 0 || !isMainKey(press.code)) return { kind: "ignored" };
  return { kind: "accelerator", accelerator: [...modifiers, press.code].join("+") };
}
