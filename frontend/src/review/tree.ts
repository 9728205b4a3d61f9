// The review document tree: every node the parser makes records the range of source text it came
// from, so that a change can be written back without disturbing any byte it does not touch.

export interface SourceSpan {
  start: number;
  end: number;
}

interface NodeBase {
  /** Character offsets into the parsed text, end exclusive; null for nodes made by an operation. */
  span: SourceSpan | null;
  /** Set by operations on nodes that have to be written anew. */
  dirty: boolean;
  parent: ReviewNode | null;
  /** The DOM node that renders this node, or null. */
  dom: globalThis.Node | null;
}

export type FenceInfo = { char: string; length: number; indent: number };
export type Align = "left" | "center" | "right" | null;
export type LinkStyle = "inline" | "reference" | "collapsed" | "shortcut" | "autolink" | "linkify";

export interface DocumentNode extends NodeBase {
  type: "document";
  source: string;
  children: ReviewNode[];
  definitions: Map<string, LinkDefinitionNode>;
}
export interface ParagraphNode extends NodeBase { type: "paragraph"; children: ReviewNode[] }
export interface HeadingNode extends NodeBase {
  type: "heading";
  level: number;
  style: "atx" | "setext";
  closing: string;
  children: ReviewNode[];
}
export interface ThematicBreakNode extends NodeBase { type: "thematicBreak"; marker: string }
export interface CodeBlockNode extends NodeBase {
  type: "codeBlock";
  fence: FenceInfo | null;
  info: string;
  value: string;
  /** The block's source as edited in the editing mode (its span's text), until the tree is rebuilt. */
  edited?: string;
}
export interface BlockquoteNode extends NodeBase { type: "blockquote"; children: ReviewNode[] }
export interface ListNode extends NodeBase {
  type: "list";
  ordered: boolean;
  start: number;
  tight: boolean;
  children: ReviewNode[];
}
export interface ListItemNode extends NodeBase {
  type: "listItem";
  marker: string;
  padding: number;
  children: ReviewNode[];
}
export interface TableNode extends NodeBase { type: "table"; align: Align[]; children: ReviewNode[] }
export interface TableRowNode extends NodeBase { type: "tableRow"; header: boolean; children: ReviewNode[] }
export interface TableCellNode extends NodeBase {
  type: "tableCell";
  header: boolean;
  align: Align;
  children: ReviewNode[];
}
export interface LinkDefinitionNode extends NodeBase {
  type: "linkDefinition";
  label: string;
  url: string;
  title: string | null;
}

export interface TextNode extends NodeBase {
  type: "text";
  value: string;
  /** The value before the first direct edit; kept until the tree is rebuilt. */
  original?: string;
  /**
   * The Markdown that writes `original` (or the value when there is no original), for text whose
   * source is no longer one slice of the file: pieces of edited text, joined text.
   */
  form?: string;
}
export interface EmphasisNode extends NodeBase { type: "emphasis" | "strong"; marker: string; children: ReviewNode[] }
export interface StrikeNode extends NodeBase { type: "strike"; length: number; children: ReviewNode[] }
export interface CodeSpanNode extends NodeBase { type: "codeSpan"; fence: number; value: string }
export interface LinkNode extends NodeBase {
  type: "link";
  url: string;
  title: string | null;
  style: LinkStyle;
  label: string | null;
  children: ReviewNode[];
}
export interface ImageNode extends NodeBase {
  type: "image";
  url: string;
  title: string | null;
  style: LinkStyle;
  label: string | null;
  alt: string;
}
export interface HardBreakNode extends NodeBase { type: "hardBreak"; style: "backslash" | "spaces" }
export interface SoftBreakNode extends NodeBase { type: "softBreak" }

interface ReviewMarkBase extends NodeBase {
  id: string | null;
  provisional: boolean;
  /** Shared by the pending deletions one key press made. */
  group?: string;
}
export interface MarkNode extends ReviewMarkBase { type: "ins" | "del" | "mark"; children: ReviewNode[] }
export interface SubstitutionNode extends ReviewMarkBase { type: "substitution"; children: ReviewNode[] }
export interface SubPartNode extends NodeBase { type: "subOld" | "subNew"; children: ReviewNode[] }
export interface CommentNode extends ReviewMarkBase {
  type: "comment";
  value: string;
  anchor: MarkNode | null;
}

export type ReviewNode =
  | DocumentNode | ParagraphNode | HeadingNode | ThematicBreakNode | CodeBlockNode | BlockquoteNode
  | ListNode | ListItemNode | TableNode | TableRowNode | TableCellNode | LinkDefinitionNode
  | TextNode | EmphasisNode | StrikeNode | CodeSpanNode | LinkNode | ImageNode | HardBreakNode
  | SoftBreakNode | MarkNode | SubstitutionNode | SubPartNode | CommentNode;

export type NodeType = ReviewNode["type"];
export type ParentNode = Extract<ReviewNode, { children: ReviewNode[] }>;

export function hasChildren(node: ReviewNode): node is ParentNode {
  return "children" in node;
}

/** A suggestion, highlight or comment: the nodes that carry a review id. */
export function isReviewMark(n: ReviewNode): n is MarkNode | SubstitutionNode | CommentNode {
  const t = n.type;
  return t === "ins" || t === "del" || t === "mark" || t === "substitution" || t === "comment";
}

/** A node's fields apart from the four every node has. */
type Fields<T extends ReviewNode> = Omit<T, "span" | "dirty" | "parent" | "dom">;

/** Completes `fields` (a fresh object the caller gives away) into a node. */
export function makeNode<T extends ReviewNode>(fields: Fields<T>, span: SourceSpan | null = null): T {
  const node = fields as T;
  node.span = span;
  node.dirty = false;
  node.parent = null;
  node.dom = null;
  return node;
}

export function makeText(value: string, span: SourceSpan | null = null): TextNode {
  // Written out rather than spread: text nodes are most of a tree, and one fixed shape keeps
  // building and walking them fast.
  return { type: "text", value, span, dirty: false, parent: null, dom: null };
}

/** Every node below `node` (not `node` itself), in document order. */
export function* descendants(node: ReviewNode): Generator<ReviewNode> {
  if (!hasChildren(node)) return;
  // One generator over a stack of child lists: nested generators would pass every node up
  // through each level above it.
  const lists: ReviewNode[][] = [node.children];
  const next: number[] = [0];
  for (let top = 0; top >= 0;) {
    const list = lists[top]!;
    const i = next[top]!;
    if (i >= list.length) {
      lists.pop();
      next.pop();
      top--;
      continue;
    }
    next[top] = i + 1;
    const child = list[i]!;
    yield child;
    // Read after the yield, as a walk that recurses would: the caller may have changed them.
    if (hasChildren(child)) {
      lists.push(child.children);
      next.push(0);
      top++;
    }
  }
}

/** Sets the parent of every node below `node`. */
export function adoptChildren(node: ReviewNode): void {
  if (!hasChildren(node)) return;
  for (const child of node.children) {
    child.parent = node;
    adoptChildren(child);
  }
}
