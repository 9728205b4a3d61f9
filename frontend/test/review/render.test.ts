// The review tree as DOM: elements and attributes of marks, safe URLs, updates that reuse DOM
// nodes and touch only changed text, and the mapping of positions both ways.

import { describe, expect, test } from "vitest";
import { allocateIds, emptyEndmatter } from "../../src/review/endmatter";
import * as ops from "../../src/review/ops";
import { parseReviewDocument } from "../../src/review/parse";
import { domToModel, modelToDom, nodeForDom, renderReviewDocument, safeUrl } from "../../src/review/render";
import { descendants, type DocumentNode, type TextNode } from "../../src/review/tree";

function show(markdown: string): { root: HTMLElement; doc: DocumentNode } {
  const root = document.createElement("div");
  const doc = parseReviewDocument(markdown);
  renderReviewDocument(root, doc);
  return { root, doc };
}
const text = (doc: DocumentNode, needle: string): TextNode =>
  [...descendants(doc)].find((n): n is TextNode => n.type === "text" && n.value.includes(needle))!;

describe("rendering", () => {
  const cases: [string, string, string][] = [
    ["a substitution is a del and an ins in the paragraph", "a {~~old~>new~~}{#s4} b",
      '<p>a <del class="qv-cm-del" data-cm-id="s4">old</del><ins class="qv-cm-ins" data-cm-id="s4">new</ins> b</p>'],
    ["a highlight takes its comment's id", "{==h==}{#m1}{>>note<<}{#c2} {==own==}{#m3}",
      '<p><mark class="qv-cm-mark" data-cm-id="c2">h</mark> <mark class="qv-cm-mark" data-cm-id="m3">own</mark></p>'],
    ["blocks, lists and tables", "# T\n\n3. a\n4. b\n\n1) c\n\n| x |\n|---|\n| y |\n\n---",
      "<h1>T</h1><ol start=\"3\"><li><p>a</p></li><li><p>b</p></li></ol><ol><li><p>c</p></li></ol>" +
      "<table><tr><th>x</th></tr><tr><td>y</td></tr></table><hr>"],
    ["unsafe URLs lose their target; bad percent sequences too", "[a](javascript:alert(1)) ![i](/x%E0%A4.png) [b](JaVa%0aScRiPt:x)",
      '<p><a href="">a</a> <img src="" alt="i"> <a href="">b</a></p>'],
    ["text is never markup", "`<b>` <i> &lt;\n\n```sh x\n<script>\n```",
      "<p><code>&lt;b&gt;</code> &lt;i&gt; &lt;</p><pre><code class=\"language-sh\">&lt;script&gt;\n</code></pre>"],
    ["breaks and inline elements", "*a* **b** ~~c~~ [d](/u)  \ne\nf",
      '<p><em>a</em> <strong>b</strong> <s>c</s> <a href="/u">d</a><br>e\nf</p>'],
  ];
  test.each(cases)("%s", (_name, markdown, html) => {
    expect(show(markdown).root.innerHTML).toBe(html);
  });

  test("data images stay; other data, file and script URLs do not", () => {
    expect(safeUrl("data:image/png;base64,AAAA")).toBe("data:image/png;base64,AAAA");
    for (const bad of ["data:text/html,x", "FILE:///etc/passwd", "vbscript:x", " javascript:x", "java%09script:x"]) {
      expect(safeUrl(bad)).toBe("");
    }
    expect(safeUrl("https://example.org/a?b&amp;c")).toBe("https://example.org/a?b&amp;c");
  });
});

describe("updating", () => {
  test("a pending insertion is marked pending until it has an id", () => {
    const { root, doc } = show("ab");
    ops.suggestInsert(doc, text(doc, "ab"), 1, "X");
    renderReviewDocument(root, doc);
    expect(root.innerHTML).toBe('<p>a<ins class="qv-cm-ins" data-cm-pending="">X</ins>b</p>');
    allocateIds(doc, emptyEndmatter(), "You", "t");
    renderReviewDocument(root, doc);
    expect(root.innerHTML).toBe('<p>a<ins class="qv-cm-ins" data-cm-id="s1">X</ins>b</p>');
  });

  test("typing changes one text node's data and keeps every element", () => {
    const { root, doc } = show("one *two* {==three==} four\n\nfive");
    const before = [...root.querySelectorAll("*")];
    const t = text(doc, "four");
    const dom = t.dom as Text;
    const mark = root.querySelector("mark")!;
    mark.classList.add("is-active");
    const other = root.querySelectorAll("p")[1]!;
    ops.directInsert(t, 2, "X");
    const observer = new MutationObserver(() => {});
    observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
    renderReviewDocument(root, doc);
    const records = observer.takeRecords();
    observer.disconnect();
    expect(root.innerHTML).toContain("<mark class=\"qv-cm-mark\">three</mark> fXour</p>");
    expect([...root.querySelectorAll("*")]).toEqual(before);
    expect(t.dom).toBe(dom);
    expect(records.every((r) => r.type === "characterData" || (r.type === "attributes" && r.target === mark))).toBe(true);
    // The class another part added to the highlight goes on its next update; the paragraph that
    // did not change is not drawn again at all.
    expect(mark.getAttribute("class")).toBe("qv-cm-mark");
    expect(records.some((r) => other.contains(r.target))).toBe(false);
  });

  test("a rebuilt tree reuses elements of the same kind", () => {
    const { root } = show("a *b* c\n\nd");
    const p = root.querySelector("p");
    renderReviewDocument(root, parseReviewDocument("a *bb* c\n\nd"));
    expect(root.querySelector("p")).toBe(p);
    expect(root.innerHTML).toBe("<p>a <em>bb</em> c</p><p>d</p>");
  });
});

describe("positions", () => {
  test("DOM positions map to tree positions and back", () => {
    const { root, doc } = show("ab *c*\n\nxy");
    const [p1, p2] = [...root.querySelectorAll("p")];
    const ab = text(doc, "ab");
    expect(domToModel(ab.dom!, 1)).toEqual({ node: ab, offset: 1 });
    // Past the last child: a text node's end, or an element's node at 0.
    expect(domToModel(p2!, 1)).toEqual({ node: text(doc, "xy"), offset: 2 });
    const em = (doc.children[0] as { children: unknown[] }).children[1];
    expect(domToModel(p1!, 2)).toEqual({ node: em, offset: 0 });
    expect(domToModel(p1!, 0)).toEqual({ node: ab, offset: 0 });
    expect(nodeForDom(p1!.querySelector("em")!.firstChild)).toBe(text(doc, "c"));
    expect(modelToDom({ node: ab, offset: 9 })).toEqual({ node: ab.dom, offset: 3 });
    expect(modelToDom({ node: doc.children[0]!, offset: 9 })).toEqual({ node: p1, offset: 2 });
    expect(domToModel(document.createElement("p"), 0)).toBeNull();
  });
});
