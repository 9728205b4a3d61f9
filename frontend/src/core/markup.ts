// Markup is built as strings. Everything that did not come from this page's own code passes
// through these two before it enters a string, and every attribute value is double-quoted:
// escapeAttr leaves single quotes alone.

export function escapeHtml(text: unknown): string {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;");
}

export function escapeAttr(text: unknown): string {
  return escapeHtml(text).replace(/"/g, "&quot;");
}

export function htmlToElement<T extends Element = HTMLElement>(html: string): T | null {
  const template = document.createElement("template");
  template.innerHTML = html.trim();
  return (template.content.firstElementChild as T | null) ?? null;
}
