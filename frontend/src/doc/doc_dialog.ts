// The document dialog module and the loader of the document editor group, fetched once.

let editor: Promise<unknown> | null = null;

export function loadDocEditor(): Promise<unknown> {
  editor ??= import("./doc_window");
  return editor;
}
