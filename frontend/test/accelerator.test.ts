// Accelerators of the global shortcut: which key presses make one, which are refused, and how
// they read on Linux and on macOS.

import { describe, expect, it } from "vitest";
import {
  acceleratorFromEvent, acceleratorLabel, acceleratorProblem, defaultAccelerator, isShortcutKey, type KeyLike,
} from "../src/models/accelerator";

const key = (code: string, mods = ""): KeyLike => ({
  code,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

describe("accelerators", () => {
  it.each([
    ["Ctrl+Shift+A", key("KeyA", "sc"), "Control+Shift+KeyA"],
    ["every modifier, in accelerator order", key("Digit5", "msac"), "Control+Alt+Shift+Super+Digit5"],
    ["F9 alone", key("F9"), "F9"],
    ["Ctrl+Backspace", key("Backspace", "c"), "Control+Backspace"],
    ["Ctrl+Tab", key("Tab", "c"), "Control+Tab"],
    ["a numpad key", key("NumpadEnter", "a"), "Alt+NumpadEnter"],
    ["Ctrl alone", key("ControlLeft", "c"), null],
    ["F25", key("F25", "c"), null],
    ["a key outside the list", key("IntlBackslash", "c"), null],
  ])("%s", (_name, e, want) => {
    expect(acceleratorFromEvent(e)).toBe(want);
  });

  it.each([
    ["Shift+KeyA", "needsModifier"],
    ["KeyA", "needsModifier"],
    ["Shift+F24", null],
    ["Super+KeyK", null],
    ["Alt+Shift+Digit1", null],
  ])("%s has problem %s", (acc, problem) => {
    expect(acceleratorProblem(acc)).toBe(problem);
  });

  it.each([
    ["Control+Alt+Shift+KeyM", false, "Ctrl+Alt+Shift+M"],
    ["Alt+Super+KeyK", false, "Super+Alt+K"],
    ["Control+Alt+Super+KeyM", true, "⌃⌥⌘M"],
    ["Control+Numpad7", false, "Ctrl+7"],
    ["Alt+NumpadEnter", false, "Alt+Enter"],
    ["Alt+NumpadEnter", true, "⌥⌤"],
    ["Control+PageDown", false, "Ctrl+PgDn"],
    ["Control+PageDown", true, "⌃⇟"],
    ["Control+Backquote", false, "Ctrl+`"],
    ["Shift+F9", false, "Shift+F9"],
  ])("%s reads %s", (acc, mac, label) => {
    expect(acceleratorLabel(acc, mac)).toBe(label);
  });

  it("has a default for each platform that is itself a valid shortcut", () => {
    for (const mac of [false, true]) {
      const acc = defaultAccelerator(mac);
      expect(acceleratorProblem(acc)).toBeNull();
      expect(isShortcutKey(acc.split("+").pop()!)).toBe(true);
    }
  });
});
