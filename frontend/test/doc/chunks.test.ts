// A long document's body drawn in chunks of blocks: the first screens at once, the rest a few at a
// time; caret indices and places as if the whole body were drawn; a keystroke draws its chunk only.

import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CHUNK_BLOCKS, ChunkedBody } from "../../src/doc/chunked_body";
import { parseReviewDocument } from "../../src/review/parse";
import { caretAt, done, HOME, input, openDoc, type, type DocFixture } from "./fixture";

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

describe("a long document opened by its first screens", () => {
  const PATH = `${HOME}/notes/longer.md`;
  const COUNT = 1200;
  // A comment far down: its card is only known once the whole document is read.
  const PROSE = Array.from({ length: COUNT }, (_, i) => i === COUNT - 3 ? `Paragraph ${i} {==noted==}{>>why<<}{#c1}.`
    : `Paragraph ${i} with *some* text.`).join("\n\n") + "\n\n";
  const TEXT = PROSE + "---\ncomments:\n  c1:\n    by: Ann\n";
  let frames: FrameRequestCallback[] = [];

  beforeEach(() => {
    frames = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
  });
  afterEach(() => vi.restoreAllMocks());

  const frame = (): void => {
    const now = frames;
    frames = [];
    for (const cb of now) cb(performance.now());
  };
  const blocks = (f: DocFixture): number => f.win().editor!.document.children.length;

  test("shows its first blocks at once, then reads the rest without redrawing them", async () => {
    const f = await openDoc({ [PATH]: TEXT }, PATH, {}, true);
    expect(blocks(f)).toBeGreaterThan(0);
    expect(blocks(f)).toBeLessThan(COUNT / 2);
    // The text not read yet stands as one empty box after the chunks.
    expect(f.body().lastElementChild!.childNodes).toHaveLength(0);
    expect(f.body().textContent).toContain("Paragraph 0 with some text.");
    const first = f.body().firstElementChild!;
    const p0 = first.firstElementChild;
    const touched: MutationRecord[] = [];
    const watch = new MutationObserver((r) => touched.push(...r));
    watch.observe(first, { subtree: true, childList: true, characterData: true, attributes: true });
    // The frame that paints the first blocks, then the one after it.
    frame();
    expect(blocks(f)).toBeLessThan(COUNT / 2);
    frame();
    expect(blocks(f)).toBe(COUNT);
    frame();
    await Promise.resolve();
    watch.disconnect();
    expect(touched).toEqual([]);
    expect(first.firstElementChild).toBe(p0);
    expect(f.win().querySelectorAll(".qv-doc-comment")).toHaveLength(1);
    await f.pass(100);
    expect(f.body().querySelector(".qv-doc-chunk:empty")).toBeNull();
    expect(f.body().textContent).toContain(`Paragraph ${COUNT - 1} with some text.`);
  });

  test.each([
    ["typed text", (f: DocFixture) => type(f.body(), "New ")],
    ["an undo", (f: DocFixture) => f.body().dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, bubbles: true }))],
  ])("%s before the rest is read reads it first: nothing of the file is lost", async (_name, act) => {
    const f = await openDoc({ [PATH]: TEXT }, PATH, {}, true);
    caretAt(f.body(), "Paragraph 2 with", 0);
    act(f);
    expect(blocks(f)).toBe(COUNT);
    await f.pass(1100);
    const typed = f.body().textContent!.includes("New Paragraph 2");
    const written = f.file();
    expect(written.slice(0, written.indexOf("---\n"))).toBe(typed ? PROSE.replace("\n\nParagraph 2", "\n\n{++New ++}{#s1}Paragraph 2") : PROSE);
    expect(written.endsWith("    by: Ann\n") || written.includes("suggestions:")).toBe(true);
  });

  test("a link whose definition stands at the end is shown as a link from the first paint", async () => {
    const text = "See [the notes].\n\n" + Array.from({ length: COUNT }, (_, i) => `Paragraph ${i}.`).join("\n\n") + "\n\n[the notes]: https://example.org/n\n";
    const f = await openDoc({ [PATH]: text }, PATH, {}, true);
    expect(f.body().querySelector("a")?.getAttribute("href")).toBe("https://example.org/n");
    expect(blocks(f)).toBe(COUNT + 2);
  });
});
