// Update checks through the shell's updater plugin. At most one offered update is held; a new
// check closes the one before it.

import { escapeHtml } from "../core/markup";
import { PLUGIN } from "./commands";
import type { Transport } from "./transport";
import type { UpdateMetadata, UpdaterEvent } from "./types";

export type { UpdateMetadata, UpdaterEvent } from "./types";

export interface LocalizedNotes {
  notes: string;
  changelog_path: string | null;
}

export interface UpdateInfo {
  version: string;
  notes: string;
  notes_i18n: Record<string, LocalizedNotes>;
  date: string | null;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** Keeps only well-formed per-language notes; a changelog path must be one site-relative path. */
export function cleanNotesI18n(raw: unknown): Record<string, LocalizedNotes> {
  const out: Record<string, LocalizedNotes> = {};
  if (!isRecord(raw)) return out;
  for (const [code, value] of Object.entries(raw)) {
    if (!/^[a-z]{2,3}$/.test(code) || !isRecord(value) || typeof value.notes !== "string") continue;
    const path = value.changelog_path;
    out[code] = {
      notes: value.notes,
      changelog_path: typeof path === "string" && /^\/(?!\/)/.test(path) ? path : null,
    };
  }
  return out;
}

/**
 * Release notes as HTML bullets: "- " lines when there are any, else all lines as one item.
 * Items are escaped first, then **strong** and `code` spans are marked.
 */
export function releaseNoteLines(text: string): string[] {
  const lines = text.split(/\r?\n|\r/).map((l) => l.trim()).filter((l) => l.length > 0);
  let items: string[];
  if (lines.some((l) => l.startsWith("- "))) {
    items = lines.filter((l) => l.startsWith("- ")).map((l) => l.slice(2));
  } else {
    items = lines.length > 0 ? [lines.join(" ")] : [];
  }
  return items.map((item) =>
    escapeHtml(item)
      .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
      .replace(/`(.+?)`/g, "<code>$1</code>"),
  );
}

export class UpdateClient {
  private held: UpdateMetadata | null = null;

  constructor(private readonly transport: Transport) {}

  async check(): Promise<UpdateInfo | null> {
    const previous = this.held;
    this.held = null;
    if (previous) this.transport.close(previous.rid).catch(() => {});
    const meta = (await this.transport.invoke(PLUGIN.updaterCheck, {})) as UpdateMetadata | null;
    if (!meta) return null;
    this.held = meta;
    return {
      version: meta.version,
      notes: meta.body ?? "",
      notes_i18n: cleanNotesI18n(meta.raw_json?.notes_i18n),
      date: meta.date ?? null,
    };
  }

  async downloadAndInstall(onProgress: (progress: DownloadProgress) => void): Promise<void> {
    const update = this.held;
    if (!update) throw new Error("checkForUpdate found no pending update");
    let downloaded = 0;
    let total = 0;
    const channel = this.transport.channel<UpdaterEvent>((msg) => {
      if (msg.event === "Started") {
        total = msg.data?.content_length ?? 0;
      } else if (msg.event === "Progress") {
        downloaded += msg.data.chunk_length;
        onProgress({ downloaded, total });
      }
    });
    await this.transport.invoke(PLUGIN.updaterDownloadAndInstall, { rid: update.rid, onEvent: channel });
    if (this.held === update) this.held = null;
  }
}
