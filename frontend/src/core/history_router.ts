// Undo and redo from the window's menu: text fields use the browser's own editing history,
// everything else goes to the open document's editor.

export type HistoryCommand = "undo" | "redo";

interface DocEditor {
  travel(command: HistoryCommand): void;
}

export function historyCommandRouter(command: unknown, doc: Document = document): void {
  if (command !== "undo" && command !== "redo") return;
  const focused = doc.activeElement;
  if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) {
    doc.execCommand(command);
    return;
  }
  const dialog = doc.querySelector("qv-doc-dialog") as (Element & { editor?: DocEditor | null }) | null;
  dialog?.editor?.travel(command);
}
