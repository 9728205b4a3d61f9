// The review tree shown as rich text inside one editable element. The browser never edits this
// DOM itself: each operation changes the tree and the DOM is brought in line again, reusing
// existing DOM nodes and changing text by minimal edits so the caret and the scroll position stay.

import { unescapeText } from "./chars";
import { takeUndrawn } from "./changes";
import type { ModelPosition } from "./ops";
import { hasChildren, type ReviewNode } from "./tree";

const owners = new WeakMap<Node, ReviewNode>();

function own(dom: Node, node: ReviewNode): void {
  node.dom = dom;
  owners.set(dom, node);
}

/** The node of the nearest mapped DOM node, from `dom` upwards; null when none is mapped. */
export function nodeForDom(dom: Node | null): ReviewNode | null {
  for (let d = dom; d; d = d.parentNode) {
    const n = owners.get(d);
    if (n) return n;
  }
  return null;
}

const BAD_SCHEME = /^(?:vbscript|javascript|file|data):/;
const GOOD_DATA = /^data:image\/(?:gif|png|jpeg|webp);/;

/** The URL, or "" when it would run script or open local files or data. */
export function safeUrl(url: string): string {
  let test = url.replace(/&amp;/gi, "&").replace(/&#0*38;/g, "&");
  try {
    test = decodeURIComponent(test);
  } catch {
    return "";
  }
  // Browsers drop tabs and line breaks anywhere in a URL and control characters around it.
  test = test.replace(/[\t\n\r]/g, "").replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "").toLowerCase();
  return BAD_SCHEME.test(test) && !GOOD_DATA.test(test) ? "" : url;
}

function tagOf(node: ReviewNode): string | null {
  switch (node.type) {
    case "paragraph": return "p";
    case "heading": return `h${node.level}`;
    case "blockquote": return "blockquote";
    case "list": return node.ordered ? "ol" : "ul";
    case "listItem": return "li";
    case "table": return "table";
    case "tableRow": return "tr";
    case "tableCell": return node.header ? "th" : "td";
    case "emphasis": return "em";
    case "strong": return "strong";
    case "strike": return "s";
    case "link": return "a";
    case "ins": case "subNew": return "ins";
    case "del": case "subOld": return "del";
    case "mark": return "mark";
    default: return null;
  }
}

function attributesOf(node: ReviewNode): Map<string, string> {
  const attrs = new Map<string, string>();
  const suggestion = node.type === "subOld" || node.type === "subNew" ? node.parent : node;
  if (node.type === "ins" || node.type === "subNew") attrs.set("class", "qv-cm-ins");
  if (node.type === "del" || node.type === "subOld") attrs.set("class", "qv-cm-del");
  if (node.type === "mark") attrs.set("class", "qv-cm-mark");
  if (suggestion && "provisional" in suggestion) {
    let id = suggestion.id;
    if (node.type === "mark" && node.parent && hasChildren(node.parent)) {
      const next = node.parent.children[node.parent.children.indexOf(node) + 1];
      if (next?.type === "comment" && next.id) id = next.id;
    }
    if (id) attrs.set("data-cm-id", id);
    if (suggestion.provisional) attrs.set("data-cm-pending", "");
  }
  if (node.type === "link") attrs.set("href", safeUrl(node.url));
  if (node.type === "list" && node.ordered && node.start !== 1) attrs.set("start", String(node.start));
  return attrs;
}

function writeAttributes(el: Element, attrs: Map<string, string>): void {
  for (const name of el.getAttributeNames()) if (!attrs.has(name)) el.removeAttribute(name);
  for (const [name, value] of attrs) if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** The children a parent element shows: a substitution's halves stand in for it; comments and definitions show nothing. */
function listed(children: readonly ReviewNode[]): ReviewNode[] {
  const out: ReviewNode[] = [];
  for (const c of children) {
    if (c.type === "substitution") out.push(...c.children);
    else if (c.type !== "comment" && c.type !== "linkDefinition") out.push(c);
  }
  return out;
}

/** A leaf's DOM, built element by element: text from the file never passes through markup. */
function buildLeaf(node: ReviewNode): Node | null {
  const doc = globalThis.document;
  switch (node.type) {
    case "text": return node.value === "" ? null : doc.createTextNode(node.value);
    case "softBreak": return doc.createTextNode("\n");
    case "hardBreak": return doc.createElement("br");
    case "thematicBreak": return doc.createElement("hr");
    case "codeSpan": {
      const code = doc.createElement("code");
      code.textContent = node.value;
      return code;
    }
    case "codeBlock": {
      const pre = doc.createElement("pre");
      const code = doc.createElement("code");
      const word = node.info.split(/\s+/)[0] ?? "";
      if (word) code.className = `language-${unescapeText(word)}`;
      code.textContent = node.value;
      pre.append(code);
      return pre;
    }
    case "image": {
      const img = doc.createElement("img");
      img.setAttribute("src", safeUrl(node.url));
      img.setAttribute("alt", node.alt);
      if (node.title !== null) img.setAttribute("title", node.title);
      return img;
    }
    default: return null;
  }
}

function build(node: ReviewNode): Node | null {
  const tag = tagOf(node);
  if (tag === null) {
    const leaf = buildLeaf(node);
    if (leaf) own(leaf, node);
    else node.dom = null;
    return leaf;
  }
  const el = document.createElement(tag);
  writeAttributes(el, attributesOf(node));
  own(el, node);
  if (hasChildren(node)) {
    for (const c of listed(node.children)) {
      const built = build(c);
      if (built) el.appendChild(built);
    }
  }
  return el;
}

function updateText(dom: Text, value: string): void {
  const old = dom.data;
  if (old === value) return;
  const max = Math.min(old.length, value.length);
  let p = 0;
  while (p < max && old.charCodeAt(p) === value.charCodeAt(p)) p++;
  let q = 0;
  while (q < max - p && old.charCodeAt(old.length - 1 - q) === value.charCodeAt(value.length - 1 - q)) q++;
  // Only the changed middle is touched, so selection offsets around it stay valid.
  dom.deleteData(p, old.length - q - p);
  dom.insertData(p, value.slice(p, value.length - q));
}

/** Brings an existing DOM node in line with its tree node; answers the DOM node that now renders it. */
function update(node: ReviewNode, dom: Node): Node {
  own(dom, node);
  if (node.type === "text" && dom.nodeType === Node.TEXT_NODE) {
    updateText(dom as Text, node.value);
    return dom;
  }
  if (tagOf(node) === null) {
    const fresh = buildLeaf(node);
    if (fresh && fresh.isEqualNode(dom)) return dom;
    if (fresh) {
      dom.parentNode!.replaceChild(fresh, dom);
      own(fresh, node);
      return fresh;
    }
    dom.parentNode!.removeChild(dom);
    node.dom = null;
    return dom;
  }
  writeAttributes(dom as Element, attributesOf(node));
  if (hasChildren(node)) reconcile(dom as Element, node.children);
  return dom;
}

function sameKind(dom: Node, node: ReviewNode): boolean {
  if (node.type === "text") return dom.nodeType === Node.TEXT_NODE;
  const tag = tagOf(node);
  return tag !== null && dom.nodeType === Node.ELEMENT_NODE && (dom as Element).localName === tag;
}

function reconcile(parent: Element, children: readonly ReviewNode[]): void {
  const list = listed(children);
  const owned = new Set<Node>();
  for (const c of list) if (c.dom) owned.add(c.dom);
  const order = new Map<Node, number>();
  let i = 0;
  for (let d = parent.firstChild; d; d = d.nextSibling) order.set(d, i++);
  const position = (d: Node | null): number => (d === null ? Infinity : order.get(d) ?? -1);

  let cursor: Node | null = parent.firstChild;
  for (const child of list) {
    const dom = child.dom;
    if (dom && dom.parentNode === parent && order.has(dom) && position(dom) >= position(cursor)) {
      while (cursor && cursor !== dom) {
        const next: Node | null = cursor.nextSibling;
        parent.removeChild(cursor);
        cursor = next;
      }
      const next = dom.nextSibling;
      update(child, dom);
      cursor = next;
      continue;
    }
    if (cursor && !owned.has(cursor) && sameKind(cursor, child)) {
      const next = cursor.nextSibling;
      update(child, cursor);
      cursor = next;
      continue;
    }
    const built = build(child);
    if (!built) continue;
    if (cursor && !owned.has(cursor)) {
      const next = cursor.nextSibling;
      parent.replaceChild(built, cursor);
      cursor = next;
    } else {
      parent.insertBefore(built, cursor);
    }
  }
  while (cursor) {
    const next: Node | null = cursor.nextSibling;
    parent.removeChild(cursor);
    cursor = next;
  }
}

/** The tree each root shows, to know whether a render may visit the changed places only. */
const shown = new WeakMap<HTMLElement, ReviewNode>();

/** The element whose children a change below `node` touches, with its tree node. */
function drawnHolder(node: ReviewNode): ReviewNode | null {
  for (let n: ReviewNode | null = node; n; n = n.parent) {
    if (n.type === "document") return n;
    if (tagOf(n) !== null && n.dom && n.dom.nodeType === Node.ELEMENT_NODE) return n;
  }
  return null;
}

/**
 * Brings the root's children in line with the document's and maps the root to the document. A
 * tree the root already shows is drawn again only where operations changed it since, so a
 * keystroke costs the same in a short note and in a long document.
 */
export function renderReviewDocument(root: HTMLElement, document: ReviewNode): void {
  const again = shown.get(root) === document && document.type === "document";
  const changes = document.type === "document" ? takeUndrawn(document) : [];
  own(root, document);
  shown.set(root, document);
  if (!again) {
    if (hasChildren(document)) reconcile(root, document.children);
    return;
  }
  const holders = new Set<ReviewNode>();
  for (const n of changes) {
    // A changed node's own list may have lost or gained nodes beside it: its holder is redrawn.
    const holder = drawnHolder(n.type === "text" || tagOf(n) === null ? n.parent ?? n : n);
    if (holder) holders.add(holder);
  }
  for (const h of holders) {
    let inside = false;
    for (let p = h.parent; p && !inside; p = p.parent) inside = holders.has(p);
    if (inside) continue;
    if (h.type === "document") reconcile(root, (h as { children: ReviewNode[] }).children);
    else update(h, h.dom!);
  }
}

const endOf = (node: ReviewNode): number => (node.type === "text" ? node.value.length : 0);

export function domToModel(dom: Node, offset: number): ModelPosition | null {
  if (dom.nodeType === Node.TEXT_NODE) {
    const node = nodeForDom(dom);
    return node ? { node, offset } : null;
  }
  const kids = dom.childNodes;
  if (offset < kids.length) {
    const node = nodeForDom(kids[offset]!);
    return node ? { node, offset: 0 } : null;
  }
  if (kids.length > 0) {
    const node = nodeForDom(kids[kids.length - 1]!);
    return node ? { node, offset: endOf(node) } : null;
  }
  const node = nodeForDom(dom);
  return node ? { node, offset: 0 } : null;
}

export function modelToDom(position: ModelPosition): { node: Node; offset: number } | null {
  let dom = position.node.dom;
  if (!dom) return null;
  if ((position.node.type === "codeSpan" || position.node.type === "codeBlock") && dom.nodeType === Node.ELEMENT_NODE) {
    // Code shows its value as one text node inside its element: a place in the value is a place there.
    const walker = dom.ownerDocument!.createTreeWalker(dom, NodeFilter.SHOW_TEXT);
    const text = walker.nextNode();
    if (text) dom = text;
  }
  const max = dom.nodeType === Node.TEXT_NODE ? (dom as Text).data.length : dom.childNodes.length;
  return { node: dom, offset: Math.max(0, Math.min(position.offset, max)) };
}

/**
 * The text a node shows in the body, character for character as the DOM built from it holds it:
 * caret indices count these characters.
 */
export function renderedText(node: ReviewNode): string {
  switch (node.type) {
    case "text": return node.value;
    case "softBreak": return "\n";
    case "codeSpan": case "codeBlock": return node.value;
    case "comment": case "linkDefinition": case "hardBreak": case "thematicBreak": case "image": return "";
    default: break;
  }
  if (!hasChildren(node)) return "";
  let out = "";
  for (const c of node.children) out += renderedText(c);
  return out;
}
