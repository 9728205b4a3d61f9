// Accessibility checks in Chromium: axe-core, and the focus rings it does not check (drawn, at
// 3:1 against what surrounds them, not clipped by a container).

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export interface AxeNode {
  target: string[];
  html: string;
  /** For color-contrast: the colours and ratio axe measured. */
  data?: { fgColor?: string; bgColor?: string; contrastRatio?: number } | null;
}

export interface AxeViolation {
  id: string;
  help: string;
  nodes: AxeNode[];
}

/** Runs axe-core on the page (evaluated directly, so the page's content policy does not apply). */
export async function axeViolations(page: Page, selector = "body"): Promise<AxeViolation[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async (sel) => {
    const axe = (window as unknown as { axe: { run: (ctx: unknown, opts: unknown) => Promise<{ violations: unknown[] }> } }).axe;
    // Target size (24 px, WCAG 2.2) is off in axe's defaults; the widgets answer for it.
    const result = await axe.run(document.querySelector(sel), {
      resultTypes: ["violations"],
      rules: { "target-size": { enabled: true } },
    });
    return (result.violations as Array<{ id: string; help: string; nodes: Array<{ target: string[]; html: string; any: Array<{ data: unknown }> }> }>).map(
      (v) => ({
        id: v.id,
        help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target, html: n.html, data: (n.any[0]?.data ?? null) as AxeNode["data"] })),
      }),
    );
  }, selector);
}

export type Scheme = "light" | "dark";

/**
 * Contrast that follows from the theme's fixed tokens (listed in docs/page.md); any other
 * contrast failure is the views' own.
 */
export const TOKEN_CONTRAST: Record<Scheme, string[]> = {
  light: [
    "#ffffff on #4a9eff", // on-accent on accent: primary buttons, title pills
    "#4a9eff on #fdfbf7", // accent text: ghost buttons, the live time chip
    "#4a9eff on #f7f3eb", // accent text on the rail's panel colour: its ghost buttons
    "#4a9eff on #f0f4f8", // accent text on its tint: line hints
    "#c0584c on #fdfbf7", // danger text: danger buttons
    "#9a9182 on #fdfbf7", // faint text: locked chips
    "#5a9c47 on #eef5ec", // success text on success fill: badges, status pills
    "#a97c14 on #fbf5e8", // caution text on caution fill: badges
    "#c0584c on #fbf2f0", // danger text on danger fill: badges
  ],
  dark: [
    "#ffffff on #4a9eff", // on-accent on accent: primary buttons
  ],
};

/** Each violation node that the token table does not explain, one line each. */
export function unexpectedViolations(scheme: Scheme, violations: AxeViolation[], allowed: string[] = []): string[] {
  const ok = [...TOKEN_CONTRAST[scheme], ...allowed];
  return violations.flatMap((v) =>
    v.nodes
      .filter((n) => v.id !== "color-contrast" || !ok.includes(`${n.data?.fgColor} on ${n.data?.bgColor}`))
      .map((n) => `${v.id}: ${n.target.join(" ")} ${v.id === "color-contrast" ? `${n.data?.fgColor} on ${n.data?.bgColor} ${n.data?.contrastRatio}:1` : n.html.slice(0, 80)}`),
  );
}

export async function useScheme(page: Page, scheme: Scheme): Promise<void> {
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
}

export interface RingReport {
  what: string;
  problem: string | null;
  ratio: number;
}

/**
 * The focus ring of the focused element: drawn with an outline of 2 px or more, at 3:1 against the
 * colour behind it, and not cut off by an ancestor that clips. A check box draws its ring on the
 * box beside its hidden input.
 */
export function focusRing(page: Page): Promise<RingReport> {
  return page.evaluate(() => {
    type Rgba = [number, number, number, number];
    const parse = (c: string): Rgba => {
      const m = c.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
      return [m[0] ?? 0, m[1] ?? 0, m[2] ?? 0, m.length > 3 ? m[3]! : 1];
    };
    const over = (top: Rgba, under: Rgba): Rgba => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a)).concat(1) as Rgba;
    };
    // What shows through at an element: its own background over those of its ancestors.
    const behind = (el: Element | null): Rgba => {
      const layers: Rgba[] = [];
      for (let e = el; e; e = e.parentElement) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] >= 1) break;
      }
      let out: Rgba = [255, 255, 255, 1];
      for (const layer of layers.reverse()) out = over(layer, out);
      return out;
    };
    const lum = (c: Rgba) => {
      const ch = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * ch[0]! + 0.7152 * ch[1]! + 0.0722 * ch[2]!;
    };
    const ratio = (a: Rgba, b: Rgba) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x! + 0.05) / (y! + 0.05);
    };

    const focused = document.activeElement as HTMLElement;
    const ring = focused.classList.contains("qv-check-input") ? (focused.nextElementSibling as HTMLElement) : focused;
    const what = `${focused.tagName.toLowerCase()}.${[...focused.classList].join(".")} "${(focused.textContent ?? "").trim().slice(0, 24)}"`;
    const style = getComputedStyle(ring);
    const width = parseFloat(style.outlineWidth);
    if (style.outlineStyle === "none" || !(width >= 2)) return { what, problem: "no outline of 2 px", ratio: 0 };
    const offset = parseFloat(style.outlineOffset) || 0;
    const inset = offset + width <= 0;
    const colour = over(parse(style.outlineColor), behind(ring));
    // An inset ring sits on the element's own ground, one drawn apart from the element on its
    // parent's, one drawn on its edge between the two.
    const grounds = inset ? [behind(ring)] : offset > 0 ? [behind(ring.parentElement)] : [behind(ring.parentElement), behind(ring)];
    const worst = Math.min(...grounds.map((g) => ratio(colour, g)));
    const problems: string[] = [];
    if (worst < 3) problems.push(`ring contrast ${worst.toFixed(2)}:1`);
    const grow = Math.max(0, offset + width);
    const r = ring.getBoundingClientRect();
    for (let a = ring.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const box = a.getBoundingClientRect();
      if (r.left - grow < box.left - 0.5 || r.right + grow > box.right + 0.5 || r.top - grow < box.top - 0.5 || r.bottom + grow > box.bottom + 0.5) {
        problems.push(`ring clipped by ${a.tagName.toLowerCase()}.${[...a.classList].join(".")}`);
        break;
      }
    }
    return { what, problem: problems.length > 0 ? problems.join(", ") : null, ratio: worst };
  });
}
