// Undo and redo of the document window: whole texts of the file, grouped so that a run of typing
// without moving the caret is one step.

export type ChangeKind = "type" | "erase" | "break" | "note" | "field";

export interface HistorySnapshot {
  /** The whole file text the window would write in this state. */
  text: string;
  /** The caret's character index in the body, or null. */
  caret: number | null;
  /**
   * Null while the state holds every change another program made to the file. When such a change
   * could not be carried into it, the text that change was made on: the state is then not written
   * back as it stands, which would take that change back, but moved onto the file when taken.
   */
  base: string | null;
}

export class EditHistory {
  past: HistorySnapshot[] = [];
  future: HistorySnapshot[] = [];
  last: ChangeKind | null = null;

  constructor(public present: HistorySnapshot = { text: "", caret: null, base: null }) {}

  /**
   * Records a change: it joins the previous step when it is of the same kind (not a note) and the
   * caret before it is where the previous one left it.
   */
  record(kind: ChangeKind, caretBefore: number | null, next: HistorySnapshot): void {
    const joins = kind === this.last && kind !== "note" && caretBefore !== null && caretBefore === this.present.caret;
    if (!joins) this.past.push({ ...this.present, caret: caretBefore ?? this.present.caret });
    this.present = next;
    this.last = kind;
    this.future = [];
  }

  undo(): HistorySnapshot | null {
    const back = this.past.pop();
    if (!back) return null;
    this.future.push(this.present);
    this.present = back;
    this.last = null;
    return back;
  }

  redo(): HistorySnapshot | null {
    const forward = this.future.pop();
    if (!forward) return null;
    this.past.push(this.present);
    this.present = forward;
    this.last = null;
    return forward;
  }

  /** The present becomes `snapshot`; past and future stay. */
  settle(snapshot: HistorySnapshot): void {
    this.present = snapshot;
    this.last = null;
  }

  /** As `settle`, keeping the state it replaces one undo away (the user's text after a conflict). */
  settleKeeping(snapshot: HistorySnapshot): void {
    if (this.present.text !== snapshot.text) {
      this.past.push(this.present);
      this.future = [];
    }
    this.settle(snapshot);
  }

  /**
   * Another program's change was taken in, made on `before`: `carry` moves it into each state made
   * before it. A state it no longer fits keeps `before` as its base, to be moved when taken.
   */
  carry(before: string, carry: (text: string) => string | null): void {
    for (const s of [...this.past, ...this.future, this.present]) {
      if (s.base !== null) continue;
      const moved = carry(s.text);
      if (moved === null) s.base = before;
      else s.text = moved;
    }
  }

  /** Only `snapshot` remains. */
  reset(snapshot: HistorySnapshot): void {
    this.past = [];
    this.future = [];
    this.settle(snapshot);
  }
}
