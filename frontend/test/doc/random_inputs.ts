// Random documents and random inputs for the document window, and what to check in the file.

import fc from "fast-check";
import { expect } from "vitest";
import * as em from "../../src/review/endmatter";
import { findFrontmatter, maskFrontmatter } from "../../src/review/frontmatter";
import { parseReviewDocument } from "../../src/review/parse";
import { descendants, type DocumentNode } from "../../src/review/tree";
import { input, type DocFixture } from "./fixture";

const INLINE = [
  "word", "other words", " ", "*em*", "**strong**", "日本**語**です", "`code`", "[link](/u)", "<https://example.com/x>",
  "see https://example.org now", "a \\* b", "x &amp; y", "C:\\ path", "[ref]", "{++added++}{#s1}", "{--gone--}{#s2}",
  "{~~old~>new~~}{#s3}", "{==marked==}{>>why<<}{#c1}", "{==plain highlight==}", "snake_case", "``", "a|b",
];
const BLOCK = [
  (t: string) => t, (t: string) => `# ${t}`, (t: string) => `- ${t}\n- second item`, (t: string) => `> ${t}`,
  (t: string) => `| h1 | h2 |\n|---|---|\n| ${t.replace(/\|/g, "\\|")} | cell |`, () => "```\nfenced code\n```",
  (t: string) => `${t}\nnext line`,
];
const AT = "2025-03-01T10:00:00.000Z";

/** A document whose marks with ids each have their review metadata, and a comment a reply. */
export const documents = fc.array(fc.tuple(fc.nat(BLOCK.length - 1), fc.array(fc.constantFrom(...INLINE), { minLength: 1, maxLength: 6 })),
  { minLength: 1, maxLength: 5 }).map((blocks) => {
  let n = 0;
  const body = blocks.map(([b, parts]) => BLOCK[b]!(parts.join(" "))).join("\n\n")
    .replace(/\{#([cs])\d+\}/g, (_m, kind: string) => `{#${kind}${++n}}`);
  const ids = [...body.matchAll(/\{#([cs]\d+)\}/g)].map((m) => m[1]!);
  if (ids.length === 0) return body + "\n";
  const entries = (kind: string): string => ids.filter((id) => id.startsWith(kind))
    .map((id) => `  ${id}:\n    by: Ann\n    at: ${AT}\n` + (kind === "c" ? `  r${id}:\n    by: Bob\n    at: ${AT}\n    re: ${id}\n    body: reply\n` : ""))
    .join("");
  const comments = entries("c");
  const suggestions = entries("s");
  return `${body}\n\n---\n${comments ? `comments:\n${comments}` : ""}${suggestions ? `suggestions:\n${suggestions}` : ""}`;
});

export type Step =
  | { kind: "mode"; mode: "view" | "suggest" | "edit" }
  | { kind: "type"; at: number; text: string }
  | { kind: "erase"; at: number; forward: boolean }
  | { kind: "range"; at: number; to: number; action: "cut" | "replace" | "comment"; text: string }
  | { kind: "paste"; at: number; text: string }
  | { kind: "break"; at: number }
  | { kind: "history"; undo: boolean }
  | { kind: "commit" }
  | { kind: "rail"; card: number; action: "delete" | "reply" };

const TYPED = fc.string({ unit: fc.constantFrom("a", "b", " ", "*", "_", "`", "[", "]", "<", "|", "{", "}", "+", "-", "~", ">",
  "#", "\\", "&", "=", "1", ".", "語", "é"), minLength: 1, maxLength: 4 });
export const steps = fc.array(fc.oneof(
  { weight: 1, arbitrary: fc.constantFrom("view", "suggest", "edit").map((mode) => ({ kind: "mode", mode }) as Step) },
  { weight: 6, arbitrary: fc.record({ at: fc.nat(), text: TYPED }).map((r) => ({ kind: "type", ...r }) as Step) },
  { weight: 4, arbitrary: fc.record({ at: fc.nat(), forward: fc.boolean() }).map((r) => ({ kind: "erase", ...r }) as Step) },
  { weight: 3, arbitrary: fc.record({ at: fc.nat(), to: fc.nat(), action: fc.constantFrom("cut", "replace", "comment"), text: TYPED })
    .map((r) => ({ kind: "range", ...r }) as Step) },
  { weight: 1, arbitrary: fc.record({ at: fc.nat(), text: fc.constantFrom("one\ntwo", "a\r\nb", "**x**\n- y") })
    .map((r) => ({ kind: "paste", ...r }) as Step) },
  { weight: 1, arbitrary: fc.nat().map((at) => ({ kind: "break", at }) as Step) },
  { weight: 2, arbitrary: fc.boolean().map((undo) => ({ kind: "history", undo }) as Step) },
  { weight: 2, arbitrary: fc.constant({ kind: "commit" } as Step) },
  { weight: 1, arbitrary: fc.record({ card: fc.nat(), action: fc.constantFrom("delete", "reply") }).map((r) => ({ kind: "rail", ...r }) as Step) },
), { minLength: 1, maxLength: 10 });

/** The DOM text positions of the body, one per character boundary of each text node. */
function positions(body: HTMLElement): { node: Text; offset: number }[] {
  const out: { node: Text; offset: number }[] = [];
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode() as Text | null; t; t = walker.nextNode() as Text | null) {
    for (let i = 0; i <= t.data.length; i++) out.push({ node: t, offset: i });
  }
  return out;
}

function collapseAt(body: HTMLElement, at: number): boolean {
  const all = positions(body);
  if (all.length === 0) {
    document.getSelection()!.collapse(body, 0);
    return true;
  }
  const p = all[at % all.length]!;
  document.getSelection()!.collapse(p.node, p.offset);
  document.dispatchEvent(new Event("selectionchange"));
  return true;
}

export async function perform(f: DocFixture, step: Step): Promise<void> {
  const body = f.body();
  const win = f.win();
  switch (step.kind) {
    case "mode": await f.wait(win.setMode(step.mode)); return;
    case "commit": await f.pass(1100); return;
    case "history": input(body, step.undo ? "historyUndo" : "historyRedo"); return;
    case "type":
      collapseAt(body, step.at);
      input(body, "insertText", step.text);
      return;
    case "paste":
      collapseAt(body, step.at);
      input(body, "insertFromPaste", null, { transfer: { "text/plain": step.text } });
      return;
    case "break":
      collapseAt(body, step.at);
      input(body, "insertParagraph");
      return;
    case "erase": {
      collapseAt(body, step.at);
      const sel = document.getSelection()!;
      const node = sel.focusNode!;
      const len = node.nodeType === Node.TEXT_NODE ? (node as Text).data.length : 0;
      const o = sel.focusOffset;
      if (step.forward ? o >= len : o <= 0) return;
      input(body, step.forward ? "deleteContentForward" : "deleteContentBackward", null, {
        target: { startContainer: node, startOffset: step.forward ? o : o - 1, endContainer: node, endOffset: step.forward ? o + 1 : o },
      });
      return;
    }
    case "range": {
      const all = positions(body);
      if (all.length === 0) return;
      let a = all[step.at % all.length]!;
      let b = all[step.to % all.length]!;
      if (step.to % all.length < step.at % all.length) [a, b] = [b, a];
      document.getSelection()!.setBaseAndExtent(a.node, a.offset, b.node, b.offset);
      document.dispatchEvent(new Event("selectionchange"));
      const target = { startContainer: a.node, startOffset: a.offset, endContainer: b.node, endOffset: b.offset };
      if (step.action === "cut") input(body, "deleteByCut", null, { target });
      else if (step.action === "replace") input(body, "insertText", step.text, { target });
      else if (win.querySelector<HTMLElement>(".qv-doc-box:not([hidden])")) {
        (win.querySelector('[data-act="doc-comment-start"]') as HTMLElement | null)?.click();
        const field = win.querySelector<HTMLInputElement>('[data-field="doc-comment-note"]');
        if (field) {
          field.value = step.text;
          (win.querySelector('[data-act="doc-comment-submit"]') as HTMLElement).click();
          (win.querySelector('[data-act="doc-comment-cancel"]') as HTMLElement | null)?.click();
        }
      }
      return;
    }
    case "rail": {
      const cards = win.querySelectorAll(".qv-doc-comment");
      if (cards.length === 0) return;
      const i = step.card % cards.length;
      const button = cards[i]!.querySelector<HTMLElement>(`[data-act="doc-comment-${step.action}"]`);
      if (!button) return;
      button.click();
      if (step.action === "reply") {
        const field = win.querySelector<HTMLInputElement>('[data-field="doc-reply-draft"]');
        if (field) {
          field.value = "noted";
          (win.querySelector('[data-act="doc-reply-save"]') as HTMLElement).click();
        }
      }
      return;
    }
  }
}

export function parseFile(text: string): { tree: DocumentNode; found: em.EndmatterFind } {
  const front = findFrontmatter(text);
  const found = em.findEndmatter(text, front?.end ?? 0);
  const end = found.kind === "ok" ? found.endmatter.start : found.kind === "unreadable" ? found.start : text.length;
  return { tree: parseReviewDocument(maskFrontmatter(text.slice(0, end), front)), found };
}

/**
 * The ids whose mark lacks its entry, and the entries whose mark (or whose thread's comment) is
 * not there: none may arise, beyond what the file held before.
 */
export function faults(text: string): string[] {
  const { tree, found } = parseFile(text);
  if (found.kind === "unreadable") return ["unreadable metadata"];
  const endmatter = found.kind === "ok" ? found.endmatter : em.emptyEndmatter();
  const out: string[] = [];
  const ids = em.treeIds(tree);
  for (const n of descendants(tree)) {
    if ((n.type === "ins" || n.type === "del" || n.type === "substitution") && n.id &&
        !em.endmatterEntry(endmatter, "suggestions", n.id)) out.push(`mark ${n.id} without its entry`);
    if (n.type === "comment" && n.id && !em.endmatterEntry(endmatter, "comments", n.id)) out.push(`comment ${n.id} without its entry`);
  }
  for (const id of em.endmatterIds(endmatter, "suggestions")) if (!ids.has(id)) out.push(`entry ${id} without its mark`);
  for (const id of em.endmatterIds(endmatter, "comments")) {
    let root = id;
    const seen = new Set<string>();
    for (let re = em.endmatterEntry(endmatter, "comments", root)?.["re"]; typeof re === "string" && !seen.has(re);
      re = em.endmatterEntry(endmatter, "comments", root)?.["re"]) {
      seen.add(re);
      root = re;
    }
    if (!ids.has(root)) out.push(`entry ${id} without its comment`);
  }
  return out;
}

