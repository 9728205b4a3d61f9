// Agents' answers as HTML (untrusted input), the composer's dialect both ways, and the growing
// answer rendered block by block.

import { describe, expect, it } from "vitest";
import {
  AnswerBlocks, htmlToMarkdown, inlineMarkdownToHtml, markdownToEditableHtml, parseListLine, renderAgentMarkdown,
} from "../src/components/agents/markdown";

/** Everything in the rendered answer that could run code, load something or lead elsewhere. */
function hazards(html: string): string[] {
  const doc = document.createElement("div");
  doc.innerHTML = html;
  const found: string[] = [];
  for (const el of doc.querySelectorAll("*")) {
    if (["SCRIPT", "IFRAME", "OBJECT", "EMBED", "IMG", "SVG", "STYLE", "FORM", "INPUT"].includes(el.tagName)) found.push(el.tagName);
    for (const a of el.attributes) {
      if (a.name.startsWith("on")) found.push(a.name);
      if ((a.name === "href" || a.name === "src") && !/^(https?|mailto):/i.test(a.value)) found.push(`${a.name}=${a.value}`);
    }
  }
  return found;
}

const links = (html: string) => {
  const doc = document.createElement("div");
  doc.innerHTML = html;
  return [...doc.querySelectorAll("a")].map((a) => ({ href: a.getAttribute("href"), text: a.textContent }));
};

describe("an agent's answer is rendered inert", () => {
  const hostile: [string, string][] = [
    ["a script tag", "hi <script>alert(1)</script>"],
    ["an img with onerror", '<img src=x onerror="alert(1)">'],
    ["an inline svg", "<svg onload=alert(1)></svg>"],
    ["a javascript link", "[click](javascript:alert(1))"],
    ["a javascript link in angle brackets", "<javascript:alert(1)>"],
    ["an entity-encoded javascript link", "[x](&#106;avascript:alert(1))"],
    ["a vbscript link", "[x](vbscript:msgbox)"],
    ["a data URL link", "[x](data:text/html;base64,PHNjcmlwdD4=)"],
    ["a data URL image", "![x](data:image/png;base64,iVBORw0KGgo=)"],
    ["a remote image", "![pixel](https://tracker.example/p.gif)"],
    ["a file link", "[passwd](file:///etc/passwd)"],
    ["a relative link", "[x](../../settings)"],
    ["raw html attributes", '<a href="javascript:alert(1)">x</a>'],
    ["an iframe", "<iframe src=https://example.com></iframe>"],
    ["a tool-call-title-looking payload", '`<b onmouseover="x">` and <b onmouseover="x">bold</b>'],
  ];
  it.each(hostile)("%s", (_name, text) => {
    const html = renderAgentMarkdown(text);
    expect(hazards(html)).toEqual([]);
  });

  it("shows raw HTML as text", () => {
    const doc = document.createElement("div");
    doc.innerHTML = renderAgentMarkdown("<b>bold</b> <script>x</script>");
    expect(doc.textContent).toContain("<b>bold</b>");
    expect(doc.querySelector("b")).toBeNull();
  });

  it.each([
    ["a bare web address", "see https://example.com/a?b=1 now", [{ href: "https://example.com/a?b=1", text: "https://example.com/a?b=1" }]],
    ["a markdown link", "[docs](https://example.com/docs)", [{ href: "https://example.com/docs", text: "docs" }]],
    ["a mail address", "write to ann@example.com", [{ href: "mailto:ann@example.com", text: "ann@example.com" }]],
    ["a link whose text names its own host", "[example.com](https://www.example.com/x)", [{ href: "https://www.example.com/x", text: "example.com" }]],
    ["a link whose text names another host", "[https://bank.example](https://evil.example/login)", []],
    ["a bare domain as text for another host", "[paypal.com](https://paypa1.example)", []],
    ["a mail address as text for its own address", "[Ann@Example.com](mailto:ann@example.com)", [{ href: "mailto:ann@example.com", text: "Ann@Example.com" }]],
    ["a mail address as text for another address", "[admin@bank.com](mailto:attacker@evil.example)", []],
    ["a mail address as text for another host's mail", "[admin@bank.com](mailto:admin@evil.example?subject=hi)", []],
    ["a mail address as text for a web page", "[admin@bank.com](https://evil.example/)", []],
    ["a host as text for mail to another host", "[bank.com](mailto:x@evil.example)", []],
    ["a host in another script's letters as text for its own address", "[\u0430pple.com](https://xn--pple-43d.com/)", []],
    ["a mail host in another script's letters", "[ann@\u0430pple.com](mailto:ann@\u0430pple.com)", []],
  ])("links %s as it should", (_name, text, expected) => {
    expect(links(renderAgentMarkdown(text))).toEqual(expected);
  });

  it.each([
    ["a host", "[https://bank.example](https://evil.example/login)", "https://evil.example/login"],
    ["a mail address", "[admin@bank.com](mailto:attacker@evil.example)", "mailto:attacker@evil.example"],
    ["a look-alike host, in its xn-- form", "[\u0430pple.com](https://\u0430pple.com/)", "https://xn--pple-43d.com/"],
  ])("keeps the real destination of a link whose text names another %s visible", (_name, text, destination) => {
    const doc = document.createElement("div");
    doc.innerHTML = renderAgentMarkdown(text);
    expect(doc.textContent).toContain(`(${destination})`);
  });

  it("shows a host name with letters of another script in its xn-- form", () => {
    const [link] = links(renderAgentMarkdown("https://\u0430pple.com/"));
    expect(link!.href).toBe("https://xn--pple-43d.com/");
    expect(link!.text).toBe("https://xn--pple-43d.com/");
  });
});

describe("the composer's dialect", () => {
  it.each([
    ["*bold* and _it_", "<strong>bold</strong> and <em>it</em>"],
    ["`*not bold*` here", "<code>*not bold*</code> here"],
    ["a < b & c > d", "a &lt; b &amp; c &gt; d"],
    ["** and __", "** and __"],
  ])("inline %s", (line, html) => {
    expect(inlineMarkdownToHtml(line)).toBe(html);
  });

  it.each([
    ["- item", { ordered: false, start: 1, content: "item" }],
    ["*\ttab", { ordered: false, start: 1, content: "tab" }],
    ["12) twelve", { ordered: true, start: 12, content: "twelve" }],
    ["3. three", { ordered: true, start: 3, content: "three" }],
    ["-no blank", null],
    ["3.no blank", null],
    ["plain", null],
  ])("list line %j", (line, expected) => {
    expect(parseListLine(line)).toEqual(expected);
  });

  it.each([
    ["two numbered lines make one list", "1) a\n2) b", "<ol><li>a</li><li>b</li></ol>"],
    ["a list from 3 keeps its start", "3. c\n4. d", '<ol start="3"><li>c</li><li>d</li></ol>'],
    ["a bullet then a number make two lists", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"],
    ["lines and an empty line", "a\r\n\rb", "<div>a</div><div><br></div><div>b</div>"],
  ])("editable markup: %s", (_name, md, html) => {
    expect(markdownToEditableHtml(md)).toBe(html);
  });

  it.each([
    ["lists, marks and code survive", "intro *bold* _it_ `co*de`\n- one\n- two\n3. three\n4. four\nend"],
    ["special characters survive", "a < b && c > \"d\" 'e'"],
  ])("round trip: %s", (_name, md) => {
    expect(htmlToMarkdown(markdownToEditableHtml(md))).toBe(md);
  });

  it("drops the empty line between paragraphs and reads a no-break space as a blank", () => {
    expect(htmlToMarkdown(markdownToEditableHtml("first\n\nsecond"))).toBe("first\nsecond");
    expect(htmlToMarkdown("<div>a&nbsp;b\u00a0c</div>")).toBe("a b c");
  });

  it("numbers a list from its start attribute", () => {
    expect(htmlToMarkdown('<ol start="7"><li>x</li><li>y</li></ol><div>z</div>')).toBe("7. x\n8. y\nz");
  });
});

describe("a growing answer", () => {
  const done = (blocks: AnswerBlocks) => Array.from({ length: blocks.doneCount }, (_, i) => blocks.doneHtml(i));
  const render = (blocks: AnswerBlocks) => done(blocks).join("") + blocks.tail();

  it("renders as the whole answer would, whatever the chunk size", () => {
    const text =
      "# Notes\n\nFirst paragraph\nwith two lines.\n\n- one\n- two\n\n  continued item\n\n" +
      "```js\nconst a = 1;\n\nconst b = 2;\n```\n\nLast *words* https://example.com\n";
    for (const size of [1, 3, 17, text.length]) {
      const blocks = new AnswerBlocks();
      for (let i = size; i < text.length + size; i += size) blocks.update(text.slice(0, i));
      const doc = (html: string) => {
        const d = document.createElement("div");
        d.innerHTML = html;
        return d.textContent;
      };
      expect(doc(render(blocks))).toBe(doc(renderAgentMarkdown(text)));
      expect(render(blocks)).toContain("<pre><code class=\"language-js\">const a = 1;\n\nconst b = 2;\n</code></pre>");
    }
  });

  it("renders a code block exactly as markdown-it does, at every length, without markdown-it", () => {
    const fences = [
      "```js\nconst a = 1 < 2 && \"x\";\n\nlet b;\n```\n",
      "~~~~ python extra words\nprint('~~~')\n~~~\nstill code\n~~~~  \n",
      "```\nno info\r\nand a CR\n  ```\n",
      "```\n``\n````\n",
    ];
    for (const fence of fences) {
      for (let n = fence.indexOf("\n") + 1; n <= fence.length; n++) {
        const text = fence.slice(0, n);
        const blocks = new AnswerBlocks();
        blocks.update(text);
        expect(blocks.tailCode(), text).not.toBeNull();
        expect(blocks.tail(), text).toBe(renderAgentMarkdown(text));
      }
    }
  });

  it("makes a code block at the margin a block of its own, whatever comes before and after it", () => {
    const text = "Some text\n```sh\nls -l\n```\nMore text\n\n- a\n```\nx\n```";
    for (const size of [1, 5, text.length]) {
      const blocks = new AnswerBlocks();
      const codes: (string | undefined)[] = [];
      for (let i = size; i < text.length + size; i += size) {
        blocks.update(text.slice(0, i));
        codes.push(blocks.tailCode()?.code);
      }
      const doc = (html: string) => {
        const d = document.createElement("div");
        d.innerHTML = html;
        return d.textContent;
      };
      expect(doc(render(blocks))).toBe(doc(renderAgentMarkdown(text)));
      expect(blocks.doneCount).toBe(4);
      expect([0, 1, 2, 3].map((i) => blocks.doneCode(i)?.code)).toEqual([undefined, "ls -l\n", undefined, undefined]);
      expect(blocks.tailCode()).toEqual({ lang: "", code: "x\n" });
      if (size === 1) expect(codes).toContain("ls -");
    }
  });

  it("finishes blocks as they close and renders only the last one again", () => {
    const blocks = new AnswerBlocks();
    blocks.update("para one\n\npara");
    expect(done(blocks)).toEqual(["<p>para one</p>\n"]);
    expect(blocks.tail()).toBe("<p>para</p>\n");
    blocks.update("para one\n\npara two\n\n");
    expect(blocks.doneCount).toBe(1);
  });

  it("starts over when the text does not continue what it had", () => {
    const blocks = new AnswerBlocks();
    blocks.update("a\n\nb\n\nc");
    blocks.update("x");
    expect(blocks.doneCount).toBe(0);
    expect(blocks.tail()).toBe("<p>x</p>\n");
  });
});
