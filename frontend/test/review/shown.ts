// What the window shows of a review tree, as one string to compare two trees by: the blocks' text
// with white space collapsed as the browser shows it (an empty paragraph shows nothing), review marks and comments spelled out so a
// lost or swallowed mark shows, emphasis and links by their text alone.

import type { ReviewNode } from "../../src/review/tree";

function inline(nodes: readonly ReviewNode[]): string {
  let out = "";
  for (const n of nodes) {
    switch (n.type) {
      case "text": out += n.value; break;
      case "codeSpan": out += `⟨code ${n.value}⟩`; break;
      case "softBreak": out += " "; break;
      case "hardBreak": out += "⏎"; break;
      case "image": out += `⟨img ${n.alt}⟩`; break;
      case "ins": out += `⟨+${inline(n.children)}+⟩`; break;
      case "del": out += `⟨-${inline(n.children)}-⟩`; break;
      case "mark": out += `⟨=${inline(n.children)}=⟩`; break;
      case "substitution": out += `⟨~${inline(n.children[0] && "children" in n.children[0] ? n.children[0].children : [])}→${inline(n.children[1] && "children" in n.children[1] ? n.children[1].children : [])}~⟩`; break;
      case "comment": out += `⟨>${n.value}<⟩`; break;
      default: if ("children" in n) out += inline(n.children);
    }
  }
  return out;
}

function blocks(node: ReviewNode, out: string[]): void {
  switch (node.type) {
    case "paragraph": case "heading": case "tableCell": {
      // An emptied block shows nothing, and a file does not keep it.
      const text = inline(node.children).replace(/\s+/g, " ").trim();
      if (text !== "" || node.type === "tableCell") out.push(`${node.type}: ${text}`);
      return;
    }
    case "codeBlock": out.push(`code: ${node.value}`); return;
    case "thematicBreak": out.push("rule"); return;
    case "linkDefinition": return;
    default:
      if ("children" in node) for (const c of node.children) blocks(c, out);
  }
}

export function shownText(doc: ReviewNode): string {
  const out: string[] = [];
  blocks(doc, out);
  return out.join("\n");
}
