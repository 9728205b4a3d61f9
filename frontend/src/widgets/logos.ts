// Marks of the built-in agents: letter marks drawn in a one-em square.

const MARKS: Readonly<Record<string, string>> = {
  claude: "C",
  codex: "Cx",
  cursor: "Cu",
  gemini: "G",
  hermes: "H",
  kimi: "K",
  openclaw: "OC",
  opencode: "oc",
  pi: "Pi",
  qwen: "Q",
};

export const LOGO_NAMES = Object.keys(MARKS);

function letterMark(text: string): string {
  const size = text.length > 1 ? 8.5 : 11;
  return (
    `<svg class="qv-logo" viewBox="0 0 16 16" width="1em" height="1em" aria-hidden="true">` +
    `<rect x="0.5" y="0.5" width="15" height="15" rx="4" fill="currentColor" opacity="0.16"/>` +
    `<text x="8" y="8" text-anchor="middle" dominant-baseline="central" font-size="${size}" ` +
    `font-weight="700" fill="currentColor" font-family="var(--font-sans)">${text}</text></svg>`
  );
}

/** The logo of a built-in agent, or null when the name has none. */
export function logoSvg(name: string): string | null {
  const mark = Object.prototype.hasOwnProperty.call(MARKS, name) ? MARKS[name] : undefined;
  return mark ? letterMark(mark) : null;
}
