// A compact, line-per-node form of a review tree for golden tables: type, span, and the fields
// that matter for that type.

import type { ReviewNode } from "../../src/review/tree";

function fields(n: ReviewNode): string {
  switch (n.type) {
    case "text": return JSON.stringify(n.value);
    case "codeSpan": return JSON.stringify(n.value);
    case "codeBlock": return `${n.fence ? n.fence.char.repeat(n.fence.length) : "indented"} ${JSON.stringify(n.info)} ${JSON.stringify(n.value)}`;
    case "heading": return `${n.style}${n.level}${n.closing ? ` closing=${n.closing}` : ""}`;
    case "list": return `${n.ordered ? `ordered start=${n.start}` : "bullet"} ${n.tight ? "tight" : "loose"}`;
    case "listItem": return `${JSON.stringify(n.marker)} padding=${n.padding}`;
    case "thematicBreak": return n.marker;
    case "table": return n.align.map((a) => a ?? "-").join(",");
    case "tableCell": return `${n.header ? "th" : "td"}${n.align ? " " + n.align : ""}`;
    case "linkDefinition": return `${JSON.stringify(n.label)} ${n.url}${n.title !== null ? ` ${JSON.stringify(n.title)}` : ""}`;
    case "link": return `${n.style} ${n.url}${n.title !== null ? ` ${JSON.stringify(n.title)}` : ""}${n.label !== null ? ` label=${JSON.stringify(n.label)}` : ""}`;
    case "image": return `${n.style} ${n.url} alt=${JSON.stringify(n.alt)}`;
    case "emphasis": case "strong": return n.marker;
    case "hardBreak": return n.style;
    case "ins": case "del": case "mark": case "substitution":
      return [n.id ? `#${n.id}` : "", n.provisional ? "pending" : "", n.group ?? ""].filter(Boolean).join(" ");
    case "comment":
      return [JSON.stringify(n.value), n.id ? `#${n.id}` : "", n.anchor ? "anchored" : "", n.provisional ? "pending" : ""]
        .filter(Boolean).join(" ");
    default: return "";
  }
}

export function compact(node: ReviewNode, depth = 0): string {
  const span = node.span ? `[${node.span.start},${node.span.end}]` : "[-]";
  const f = fields(node);
  let out = `${"  ".repeat(depth)}${node.type}${span}${f ? " " + f : ""}\n`;
  if ("children" in node) for (const c of node.children) out += compact(c, depth + 1);
  return out;
}

/** The children of the document, without the document line. */
export function compactBody(doc: ReviewNode): string {
  return "children" in doc ? doc.children.map((c) => compact(c)).join("") : "";
}
