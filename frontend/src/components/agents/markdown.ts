// Markdown in the agent panel: agents' answers shown as HTML, and the composer's narrow dialect
// (lines, bullet and numbered lists, code spans, bold, italic) converted to and from the markup of
// its editable area.
//
// Answers are untrusted: raw HTML is shown as text, only web and mail addresses become links, and
// a link whose visible text names another host or mailbox than the one it leads to (or names it
// in look-alike letters) is shown as text with its real destination beside it.

import MarkdownIt from "markdown-it";

const SAFE_SCHEME = /^(https?|mailto):/i;

function makeRenderer(): InstanceType<typeof MarkdownIt> {
  const md = new MarkdownIt("default", { html: false, linkify: true, typographer: false });
  // Images would fetch from wherever the agent points; their syntax reads as a link instead.
  md.disable("image");
  md.validateLink = (url) => SAFE_SCHEME.test(url.trim());
  // Host names stay in the form they are sent in, so a look-alike letter from another script
  // shows as its xn-- form rather than passing for the real name.
  md.normalizeLinkText = (text) => {
    try {
      return decodeURI(md.normalizeLink(text));
    } catch {
      return text;
    }
  };
  const renderLinkOpen = md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx]!;
    token.attrSet("title", String(token.attrGet("href") ?? ""));
    token.attrSet("rel", "noreferrer noopener");
    return renderLinkOpen(tokens, idx, options, env, self);
  };
  // A link whose text looks like an address of another host would take the reader elsewhere
  // than it says: its text is kept and the link dropped, with the real destination beside it.
  md.core.ruler.push("lookalike_links", (state) => {
    for (const block of state.tokens) {
      const children = block.children;
      if (!children) continue;
      for (let i = 0; i < children.length; i++) {
        const open = children[i]!;
        if (open.type !== "link_open" || open.markup === "linkify" || open.info === "auto") continue;
        let j = i + 1;
        let text = "";
        while (j < children.length && children[j]!.type !== "link_close") text += String(children[j++]!.content);
        const href = String(open.attrGet("href") ?? "");
        if (j >= children.length || !misleads(text, href)) continue;
        const close = children[j]!;
        open.type = "text";
        open.tag = "";
        open.nesting = 0;
        open.attrs = null;
        open.content = "";
        close.type = "text";
        close.tag = "";
        close.nesting = 0;
        close.content = ` (${href})`;
      }
    }
  });
  return md;
}

const HOST_LIKE = /^(?:[a-z][a-z0-9+.-]*:\/\/)?([^\s/?#@]+\.[^\s/?#@]+)(?:[/?#]|$)/i;
const MAIL_LIKE = /^(?:mailto:)?([^\s@/?#:]+)@([^\s@/?#]+\.[^\s@/?#]+)$/i;

/** A host name in its ASCII (xn--) form and lower case, or null when it is none. */
function asciiHost(host: string): string | null {
  try {
    return new URL(`http://${host}`).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** An address as the mislead check compares them: a host, and the whole address of a mailbox. */
interface Address {
  host: string;
  mail?: string;
}

/** The address a link's text reads as (a mail address or a host), and whether it is written as the host's ASCII form. */
function shownAddress(text: string): (Address & { ascii: boolean }) | null {
  const t = text.trim();
  const mail = MAIL_LIKE.exec(t);
  const written = mail ? mail[2]! : HOST_LIKE.exec(t)?.[1];
  if (written === undefined) return null;
  const host = asciiHost(written);
  if (host === null) return null;
  return { host, mail: mail ? `${mail[1]!.toLowerCase()}@${host}` : undefined, ascii: host === written.toLowerCase() };
}

/** Where a link leads: a mailto link's mailbox and its host, or a web address's host. */
function destination(href: string): Address | null {
  if (/^mailto:/i.test(href)) {
    let address = href.slice(7).split("?")[0]!;
    try {
      address = decodeURIComponent(address);
    } catch {
      return null;
    }
    const at = address.lastIndexOf("@");
    const host = at > 0 ? asciiHost(address.slice(at + 1)) : null;
    return host === null ? null : { host, mail: `${address.slice(0, at).toLowerCase()}@${host}` };
  }
  try {
    return { host: new URL(href).hostname.toLowerCase() };
  } catch {
    return null;
  }
}

/**
 * Whether a link's visible text reads as an address it does not lead to: another host, another
 * mailbox, or a name written in look-alike letters of another script (whose real, xn-- form is
 * then shown beside it).
 */
function misleads(text: string, href: string): boolean {
  const shown = shownAddress(text);
  if (!shown) return false;
  if (!shown.ascii) return true;
  const real = destination(href);
  if (!real) return true;
  if (shown.mail !== undefined) return shown.mail !== real.mail;
  const bare = (host: string) => host.replace(/^www\./, "");
  return bare(shown.host) !== bare(real.host);
}

let shared: InstanceType<typeof MarkdownIt> | null = null;

export function renderAgentMarkdown(text: string): string {
  shared ??= makeRenderer();
  return shared.render(text);
}

/** Whether a link's address may be opened outside the page. */
export function isOpenableLink(href: string): boolean {
  return SAFE_SCHEME.test(href);
}

// ---- incremental rendering of a growing answer ----

/** A fenced code block that is a block of its own: its language (first word of the info) and its text. */
export interface CodeBlock {
  lang: string;
  code: string;
}

/** A fence that opens a line: its marker and info, and whether it can stand as a block of its own. */
const FENCE_OPEN = /^(`{3,}|~{3,})(.*)$/;

/** markdown-it's own escaping of text and attribute values. */
function escapeMd(s: string): string {
  return s.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
}

/** Whether a line closes a fence opened with `marker`, as markdown-it reads it. */
function closesFence(line: string, marker: string): boolean {
  if (line.endsWith("\r")) line = line.slice(0, -1);
  return new RegExp(`^ {0,3}${marker[0] === "`" ? "`" : "~"}{${marker.length},}[ \\t]*$`).test(line);
}

/** A fenced code block as markdown-it renders it. */
export function codeBlockHtml(block: CodeBlock): string {
  const cls = block.lang ? ` class="language-${escapeMd(block.lang)}"` : "";
  return `<pre><code${cls}>${escapeMd(block.code)}</code></pre>\n`;
}

/**
 * The block at `text`, when it is one fenced code block whose fence opens its first line at the
 * margin: the code after the opening line, up to a closing line or the end. Info strings that
 * markdown-it would decode (escapes, entities) are left to it.
 */
function codeBlockOf(text: string): CodeBlock | null {
  const nl = text.indexOf("\n");
  const open = FENCE_OPEN.exec(nl < 0 ? text : text.slice(0, nl));
  if (!open || nl < 0) return null;
  const [, marker, info] = open as unknown as [string, string, string];
  if ((marker[0] === "`" && info.includes("`")) || /[\\&]/.test(info)) return null;
  let code = text.slice(nl + 1);
  // A closing line ends it; it may be the last line, with or without its line feed.
  const close = new RegExp(`(^|\\n) {0,3}${marker[0] === "`" ? "`" : "~"}{${marker.length},}[ \\t]*(\\n|$)`);
  const m = close.exec(code);
  if (m) {
    const after = m.index + m[0].length;
    if (after < code.length) return null;  // more follows the closing line: not the block alone
    code = code.slice(0, m.index + m[1]!.length);
  } else {
    // markdown-it drops a last line of blanks that has no line feed yet.
    code = code.replace(/(^|\n)[ \t]+$/, "$1");
  }
  return { lang: info.trim().split(/\s+/)[0] ?? "", code: code.replace(/\r\n?/g, "\n").replace(/\0/g, "\uFFFD") };
}

/**
 * A growing answer cut into blocks at blank lines (outside fenced code, and not before an
 * indented continuation), and around fenced code blocks that open at the margin. Every block but
 * the last is finished and rendered once, when it is first asked for (so the page can spread a
 * long answer over several frames); only the last one is rendered again as text arrives, so a
 * long answer costs what its newest block costs. A code block is also given as its text
 * (`doneCode`, `tailCode`): the page appends to an open one instead of drawing it again.
 */
export class AnswerBlocks {
  /** Where each finished block ends; a block starts where the one before it ends. */
  private readonly ends: number[] = [];
  private readonly rendered: string[] = [];
  private text = "";
  /** Where the unfinished block starts. */
  private start = 0;
  /** Where scanning for a block end resumes (a line start at or after `start`). */
  private scan = 0;
  private fence: string | null = null;
  /**
   * The code block of its own that is open now (its fence at the margin): its language, where its
   * code starts, and whether its text has nothing markdown-it would change (carriage returns, NUL).
   */
  private open: { lang: string; from: number; plain: boolean } | null = null;
  private cutNext = false;
  private blankBefore = false;

  /** Whether the whole text given is read; update reads a long text over several calls. */
  get caughtUp(): boolean {
    return this.text.indexOf("\n", this.scan) < 0;
  }

  /**
   * The text so far; a text that does not continue it starts over. At most `lines` new lines are
   * read; until the rest is (`caughtUp`), the tail is what is read so far.
   */
  update(text: string, lines = Infinity): void {
    // Only the unfinished block is compared, at its two ends: an answer grows at its end, and
    // comparing a long open block whole on every update would cost what it is long.
    const old = this.text;
    const edge = (from: number, to: number) => text.slice(from, to) === old.slice(from, to);
    const continues =
      text.length >= old.length && edge(this.start, Math.min(old.length, this.start + 256)) && edge(Math.max(this.start, old.length - 256), old.length);
    if (!continues) this.reset();
    else if (this.open && /[\r\0]/.test(text.slice(old.length))) this.open.plain = false;
    this.text = text;
    for (let read = 0; read < lines; read++) {
      const nl = text.indexOf("\n", this.scan);
      if (nl < 0) break;
      const line = text.slice(this.scan, nl);
      const lineStart = this.scan;
      this.scan = nl + 1;
      if (this.cutNext) this.finish(lineStart);
      const fenceMark = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1];
      if (this.fence !== null) {
        if (closesFence(line, this.fence)) {
          this.fence = null;
          // What follows a code block of its own is another block.
          this.cutNext = this.open !== null;
          this.open = null;
        }
        continue;
      }
      const blank = line.trim() === "";
      const atMargin = fenceMark !== undefined && line.startsWith(fenceMark);
      if (lineStart > this.start && ((!blank && this.blankBefore && !/^[ \t]/.test(line)) || atMargin)) this.finish(lineStart);
      if (fenceMark) {
        this.fence = fenceMark;
        const opened = atMargin ? codeBlockOf(`${line}\n`) : null;
        this.open = opened ? { lang: opened.lang, from: this.scan, plain: !/[\r\0]/.test(text.slice(this.scan)) } : null;
      }
      this.blankBefore = blank;
    }
    if (!this.caughtUp) return;
    // A line that has begun after a blank one (or after a code block) finishes the block before it.
    const partial = text.slice(this.scan);
    if (this.fence === null && this.scan > this.start && partial !== "" && (this.cutNext || (this.blankBefore && /^[^ \t\n]/.test(partial)))) {
      this.finish(this.scan);
    }
  }

  /** How many blocks are finished. */
  get doneCount(): number {
    return this.ends.length;
  }

  /** Finished block `i` (oldest first), rendered once. */
  doneHtml(i: number): string {
    if (this.rendered[i] === undefined) {
      const code = this.doneCode(i);
      this.rendered[i] = code ? codeBlockHtml(code) : renderAgentMarkdown(this.blockText(i));
    }
    return this.rendered[i]!;
  }

  /** The length of finished block `i`'s text. */
  doneLength(i: number): number {
    return this.ends[i]! - (i === 0 ? 0 : this.ends[i - 1]!);
  }

  /**
   * Finished blocks `i` up to `j` (not included) rendered together, as the whole answer renders
   * them: a long answer that arrives at once is rendered in a few large steps, not block by block.
   */
  doneRangeHtml(i: number, j: number): string {
    if (j === i + 1) return this.doneHtml(i);
    return renderAgentMarkdown(this.text.slice(i === 0 ? 0 : this.ends[i - 1], this.ends[j - 1]));
  }

  /** Finished block `i` when it is a fenced code block. */
  doneCode(i: number): CodeBlock | null {
    return codeBlockOf(this.blockText(i));
  }

  /** The unfinished last block, rendered. */
  tail(): string {
    const code = this.tailCode();
    return code ? codeBlockHtml(code) : renderAgentMarkdown(this.text.slice(this.start, this.readEnd()));
  }

  /** Where the text read so far ends. */
  private readEnd(): number {
    return this.caughtUp ? this.text.length : this.scan;
  }

  /** The unfinished last block when it is a fenced code block (open, or closed by its last line). */
  tailCode(): CodeBlock | null {
    const open = this.open;
    if (open && open.plain) {
      // Only the line being written can still end it, or be dropped as markdown-it drops a last
      // line of blanks: the rest is taken as it is, whatever its length.
      const partial = this.text.slice(this.scan, this.readEnd());
      const end = closesFence(partial, this.fence!) || /^[ \t]+$/.test(partial) ? this.scan : this.readEnd();
      return { lang: open.lang, code: this.text.slice(open.from, end) };
    }
    return codeBlockOf(this.text.slice(this.start, this.readEnd()));
  }

  private blockText(i: number): string {
    return this.text.slice(i === 0 ? 0 : this.ends[i - 1], this.ends[i]);
  }

  private finish(end: number): void {
    this.ends.push(end);
    this.start = end;
    this.cutNext = false;
  }

  private reset(): void {
    this.ends.length = 0;
    this.rendered.length = 0;
    this.text = "";
    this.start = 0;
    this.scan = 0;
    this.fence = null;
    this.open = null;
    this.cutNext = false;
    this.blankBefore = false;
  }
}

// ---- the composer's dialect ----

/** One line's inline marks: `code`, *bold*, _italic_. */
export function inlineMarkdownToHtml(line: string): string {
  let s = line.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const codes: string[] = [];
  s = s.replace(/`([^`]+)`/g, (_m, code: string) => {
    codes.push(`<code>${code}</code>`);
    return `\u0000${codes.length - 1}\u0001`;
  });
  s = s.replace(/\*([^*\n]+)\*/g, "<strong>$1</strong>");
  s = s.replace(/_([^_\n]+)_/g, "<em>$1</em>");
  return s.replace(/\u0000(\d+)\u0001/g, (_m, i: string) => codes[Number(i)] ?? "");
}

export interface ListLine {
  ordered: boolean;
  start: number;
  content: string;
}

export function parseListLine(line: string): ListLine | null {
  const bullet = /^[-*][ \t]+(.*)$/s.exec(line);
  if (bullet) return { ordered: false, start: 1, content: bullet[1]! };
  const numbered = /^(\d+)[.)][ \t]+(.*)$/s.exec(line);
  if (numbered) return { ordered: true, start: Number(numbered[1]), content: numbered[2]! };
  return null;
}

export function markdownToEditableHtml(text: string): string {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  let out = "";
  for (let i = 0; i < lines.length; ) {
    const first = parseListLine(lines[i]!);
    if (!first) {
      const line = lines[i++]!;
      out += line === "" ? "<div><br></div>" : `<div>${inlineMarkdownToHtml(line)}</div>`;
      continue;
    }
    let items = "";
    while (i < lines.length) {
      const item = parseListLine(lines[i]!);
      if (!item || item.ordered !== first.ordered) break;
      items += `<li>${inlineMarkdownToHtml(item.content)}</li>`;
      i++;
    }
    out += first.ordered
      ? `<ol${first.start !== 1 ? ` start="${first.start}"` : ""}>${items}</ol>`
      : `<ul>${items}</ul>`;
  }
  return out;
}

function decodeText(s: string): string {
  return s
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&nbsp;/g, " ")
    .replace(/\u00a0/g, " ")
    .replace(/&amp;/g, "&");
}

export function htmlToMarkdown(html: string): string {
  const lines: string[] = [];
  let line = "";
  let written = false;
  const lists: { ordered: boolean; next: number }[] = [];
  const endLine = () => {
    if (written) lines.push(line);
    line = "";
    written = false;
  };
  const write = (s: string) => {
    line += s;
    written = true;
  };
  for (const m of html.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>|([^<]+)/g)) {
    if (m[4] !== undefined) {
      write(decodeText(m[4]));
      continue;
    }
    const closing = m[1] === "/";
    const tag = m[2]!.toLowerCase();
    switch (tag) {
      case "ul":
      case "ol":
        endLine();
        if (closing) lists.pop();
        else {
          const start = /\bstart\s*=\s*"?(\d+)/i.exec(m[3] ?? "");
          lists.push({ ordered: tag === "ol", next: start ? Number(start[1]) : 1 });
        }
        break;
      case "li": {
        endLine();
        const list = lists[lists.length - 1];
        if (!closing) write(list?.ordered ? `${list.next++}. ` : "- ");
        break;
      }
      case "div":
      case "p":
      case "br":
        endLine();
        break;
      case "strong":
      case "b":
        write("*");
        break;
      case "em":
      case "i":
        write("_");
        break;
      case "code":
        write("`");
        break;
      default:
        break;
    }
  }
  endLine();
  return lines.join("\n");
}
