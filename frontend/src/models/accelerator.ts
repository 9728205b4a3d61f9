// Accelerators of the global shortcut: modifier names and one key code joined by "+", modifiers in
// the order Control, Alt, Shift, Super, the key in the web key-event `code` naming ("KeyM",
// "Digit5", "F9", "ArrowUp").

export const SHORTCUT_MODIFIERS = ["Control", "Alt", "Shift", "Super"] as const;
export type Modifier = (typeof SHORTCUT_MODIFIERS)[number];

export const NAMED_SHORTCUT_KEYS: readonly string[] = [
  "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote", "Semicolon",
  "Slash", "Backspace", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert", "PageDown", "PageUp", "ArrowDown",
  "ArrowLeft", "ArrowRight", "ArrowUp", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
  "NumpadMultiply", "NumpadSubtract",
];

const FUNCTION_KEY = /^F([1-9]|1\d|2[0-4])$/;

export const defaultAccelerator = (mac: boolean) => (mac ? "Control+Alt+Super+KeyM" : "Control+Alt+Shift+KeyM");

export function isShortcutKey(code: string): boolean {
  return /^Key[A-Z]$/.test(code) || /^(Digit|Numpad)\d$/.test(code) || FUNCTION_KEY.test(code) || NAMED_SHORTCUT_KEYS.includes(code);
}

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The accelerator a key press names, or null for a modifier alone or a key outside the accepted codes. */
export function acceleratorFromEvent(e: KeyLike): string | null {
  if (!isShortcutKey(e.code)) return null;
  const held: Record<Modifier, boolean> = { Control: e.ctrlKey, Alt: e.altKey, Shift: e.shiftKey, Super: e.metaKey };
  return [...SHORTCUT_MODIFIERS.filter((m) => held[m]), e.code].join("+");
}

export type ShortcutError = "needsModifier" | "taken" | "unavailable";

/** A shortcut must hold Control, Alt or Super unless it is a function key: Shift alone takes a key from typing. */
export function acceleratorProblem(accelerator: string): ShortcutError | null {
  const parts = accelerator.split("+");
  const key = parts[parts.length - 1]!;
  const mods = parts.slice(0, -1);
  if (FUNCTION_KEY.test(key) || mods.some((m) => m === "Control" || m === "Alt" || m === "Super")) return null;
  return "needsModifier";
}

const MAC_SYMBOLS: Record<Modifier, string> = { Control: "⌃", Alt: "⌥", Shift: "⇧", Super: "⌘" };
// The Super key is the logo key; Linux desktops call it Super.
const NAMES: Record<Modifier, string> = { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super" };
const NAME_ORDER: readonly Modifier[] = ["Control", "Super", "Alt", "Shift"];

const KEY_LABELS: Readonly<Record<string, string>> = {
  Backquote: "`", Backslash: "\\", BracketLeft: "[", BracketRight: "]", Comma: ",", Equal: "=", Minus: "-",
  Period: ".", Quote: "'", Semicolon: ";", Slash: "/", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→", ArrowUp: "↑",
  NumpadAdd: "+", NumpadDecimal: ".", NumpadDivide: "/", NumpadEqual: "=", NumpadMultiply: "*", NumpadSubtract: "-",
  PageDown: "PgDn", PageUp: "PgUp",
};
const MAC_KEY_LABELS: Readonly<Record<string, string>> = {
  Backspace: "⌫", Delete: "⌦", Enter: "↩", NumpadEnter: "⌤", Tab: "⇥", Space: "Space", Home: "↖", End: "↘",
  PageDown: "⇟", PageUp: "⇞",
};

function keyLabel(code: string, mac: boolean): string {
  return (mac ? MAC_KEY_LABELS[code] : undefined) ?? KEY_LABELS[code] ?? code.replace(/^(Key|Digit|Numpad)/, "");
}

export function acceleratorLabel(accelerator: string, mac: boolean): string {
  const parts = accelerator.split("+");
  const key = keyLabel(parts[parts.length - 1]!, mac);
  const mods = new Set(parts.slice(0, -1));
  if (mac) return SHORTCUT_MODIFIERS.filter((m) => mods.has(m)).map((m) => MAC_SYMBOLS[m]).join("") + key;
  return [...NAME_ORDER.filter((m) => mods.has(m)).map((m) => NAMES[m]), key].join("+");
}

export function shortcutErrorKey(error: ShortcutError, mac: boolean): string {
  if (error === "taken") return "settings.shortcuts.taken";
  if (error === "unavailable") return "settings.shortcuts.unavailable";
  return mac ? "settings.shortcuts.needsModifierMac" : "settings.shortcuts.needsModifier";
}
