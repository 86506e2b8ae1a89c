import { describe, expect, it } from "vitest";
import { recordKeyPress, type KeyPress } from "./shortcutKeys";

const press = (code: string, mods: Partial<KeyPress> = {}, key = code): KeyPress => ({
  code,
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcut recorder", () => {
  it.each([
    ["Ctrl+Shift+7", press("Digit7", { ctrlKey: true, shiftKey: true }, "&"), "CommandOrControl+Shift+Digit7"],
    ["every modifier in table order", press("KeyK", { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }), "CommandOrControl+Super+Alt+Shift+KeyK"],
    ["Alt+F12", press("F12", { altKey: true }), "Alt+F12"],
    ["Super+ArrowLeft", press("ArrowLeft", { metaKey: true }), "Super+ArrowLeft"],
    ["Ctrl+Space", press("Space", { ctrlKey: true }, " "), "CommandOrControl+Space"],
  ])("%s records %s", (_name, p, accelerator) => {
    expect(recordKeyPress(p)).toEqual({ kind: "accelerator", accelerator });
  });

  it.each([
    ["Shift alone", press("ShiftLeft", { shiftKey: true }, "Shift")],
    ["Ctrl alone", press("ControlRight", { ctrlKey: true }, "Control")],
    ["Super alone", press("MetaLeft", { metaKey: true }, "Meta")],
    ["a bare letter", press("KeyA", {}, "a")],
    ["a bare function key", press("F5")],
    ["a key outside the list", press("Backquote", { ctrlKey: true }, "`")],
    ["F0", press("F0", { ctrlKey: true })],
    ["numpad digit", press("Numpad1", { ctrlKey: true }, "1")],
  ])("%s is ignored", (_name, p) => {
    expect(recordKeyPress(p)).toEqual({ kind: "ignored" });
  });

  it("Escape ends listening", () => {
    expect(recordKeyPress(press("Escape", {}, "Escape"))).toEqual({ kind: "cancel" });
  });
});
