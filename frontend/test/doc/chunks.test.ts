// A long document's body drawn in chunks of blocks: the first screens at once, the rest a few at a
// time; caret indices and places as if the whole body were drawn; a keystroke draws its chunk only.

import { afterEach, describe, expect, test, vi } from "vitest";
import { CHUNK_BLOCKS, ChunkedBody } from "../../src/doc/chunked_body";
import { parseReviewDocument } from "../../src/review/parse";
import { caretAt, done, HOME, input, openDoc, type } from "./fixture";

afterEach(done);

const BLOCKS = CHUNK_BLOCKS * 12;
const LONG = Array.from({ length: BLOCKS }, (_, i) => `Paragraph ${i} with *some* text.`).join("\n\n") + "\n";
const shown = (i: number): string => `Paragraph ${i} with some text.`;
/** The body's text when every block is drawn. */
const WHOLE = Array.from({ length: BLOCKS }, (_, i) => shown(i)).join("");
const startOf = (i: number): number => WHOLE.indexOf(shown(i));

function fresh(): { body: ChunkedBody; root: HTMLElement; drawn: () => number } {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const root = document.createElement("div");
  document.body.append(root);
  const body = new ChunkedBody(root);
  body.show(parseReviewDocument(LONG));
  return { body, root, drawn: () => [...root.children].filter((c) => c.childNodes.length > 0).length };
}

describe("the chunks of a long document", () => {
  test("opening draws the first screens; the rest comes in later tasks, then the body holds the whole text", async () => {
    const { root, drawn } = fresh();
    expect(root.children).toHaveLength(BLOCKS / CHUNK_BLOCKS);
    expect(drawn()).toBeGreaterThan(0);
    expect(drawn()).toBeLessThan(BLOCKS / CHUNK_BLOCKS);
    expect(WHOLE.startsWith(root.textContent!)).toBe(true);
    await vi.runAllTimersAsync();
    expect(drawn()).toBe(BLOCKS / CHUNK_BLOCKS);
    expect(root.textContent).toBe(WHOLE);
  });

  test.each([
    ["the first character", 0, false],
    ["a paragraph in the first chunk", startOf(3) + 4, false],
    ["the end of a chunk's last block", startOf(CHUNK_BLOCKS), false],
    ["the start of the next chunk's first block", startOf(CHUNK_BLOCKS), true],
    ["a paragraph in a chunk not drawn yet", startOf(BLOCKS - 5) + 9, false],
    ["the very end", WHOLE.length, false],
  ])("%s: its place and back give the same index, whatever is drawn", (_name, index, forward) => {
    const { body } = fresh();
    const pos = body.positionAt(index, forward);
    expect(pos.node.nodeType).toBe(Node.TEXT_NODE);
    const data = (pos.node as Text).data;
    // Backwards, a boundary is the end of the text before it; forwards, the start of the next.
    if (forward) expect(pos.offset).toBe(0);
    if (index > 0 && !forward) expect(data[pos.offset - 1]).toBe(WHOLE[index - 1]);
    else expect(data[pos.offset]).toBe(WHOLE[index]);
    expect(body.indexOf(pos.node, pos.offset)).toBe(index);
  });

  test("a caret between chunks counts the text of the chunks before it", () => {
    const { body, root } = fresh();
    expect(body.indexOf(root, 0)).toBe(0);
    expect(body.indexOf(root, 5)).toBe(startOf(5 * CHUNK_BLOCKS));
  });
});

describe("typing far down a long document", () => {
  const PATH = `${HOME}/notes/long.md`;

  test("draws the typed chunk only, writes the file, and undo puts it back", async () => {
    const f = await openDoc({ [PATH]: LONG });
    const at = BLOCKS - 10;
    caretAt(f.body(), `Paragraph ${at} with`, 0);
    const chunk = f.body().children[Math.floor(at / CHUNK_BLOCKS)]!;
    const touched = new Set<Element>();
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target instanceof Element ? r.target : r.target.parentElement!;
        touched.add(el.closest(".qv-doc-chunk") ?? el);
      }
    });
    watch.observe(f.body(), { subtree: true, childList: true, characterData: true, attributes: true });
    type(f.body(), "New ");
    await Promise.resolve();
    watch.disconnect();
    expect([...touched]).toEqual([chunk]);
    expect(f.win().editor!.caretIndex).toBe(startOf(at) + 4);
    await f.pass(1100);
    expect(f.file()).toContain(`\n\n{++New ++}{#s1}Paragraph ${at} with *some* text.\n\n`);
    input(f.body(), "historyUndo");
    await f.pass(1100);
    expect(f.file()).toBe(LONG);
    expect(f.body().textContent).toBe(WHOLE);
  });
});
