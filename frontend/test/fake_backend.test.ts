// The fake backend keeps the command surface's argument checks and rejection texts, so tests of
// the page see what the real backend would answer.

import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { FakeBackend, GIT_HOLD_TEXT } from "../src/backend/fake/fake_backend";

const day = "2025-03-01";
const at = (hms: string) => `${day}T${hms}.000+01:00`;
const lines = [at("09:00:00"), at("09:00:05"), at("09:00:10")].map((t) => ({ t, d: 2000, text: `line ${t}` }));

describe("argument checks", () => {
  const fake = new FakeBackend();
  it.each([
    ["capture_set_event_skipped", {}, "invalid args `eventId` for command `capture_set_event_skipped`: command capture_set_event_skipped missing required key eventId"],
    ["capture_set_event_skipped", { eventId: 5, skipped: "x" }, "invalid args `eventId` for command `capture_set_event_skipped`: invalid type: integer `5`, expected a string"],
    ["load_minimap", { date: day, bucketCount: -1 }, "invalid args `bucketCount` for command `load_minimap`: invalid value: integer `-1`, expected u64"],
    ["load_minimap", { date: day, bucketCount: 2.5 }, "invalid args `bucketCount` for command `load_minimap`: invalid type: floating point `2.5`, expected u64"],
    ["shortcut_meeting_state", { state: "later" }, "invalid args `state` for command `shortcut_meeting_state`: unknown variant `later`, expected one of `start`, `save`, `unavailable`"],
    ["usage_event", { event: { name: "nope" } }, "invalid args `event` for command `usage_event`: unknown variant `nope`, expected one of `onboarding_started`, `onboarding_step_viewed`, `onboarding_back_pressed`, `onboarding_model_continued`, `onboarding_speed_tested`, `onboarding_permissions_checked`, `onboarding_settings_opened`, `onboarding_consent_help_opened`, `onboarding_completed`, `settings_section_viewed`, `doc_mode_changed`, `update_offered`, `update_started`"],
    ["usage_event", { event: { name: "update_offered" } }, "invalid args `event` for command `usage_event`: missing field `version`"],
    ["agent_span_summaries", { spanIds: ["a", 1] }, "invalid args `spanIds` for command `agent_span_summaries`: invalid type: integer `1`, expected a string"],
    ["get_config ", {}, "Command get_config  not found"],
  ])("%s %j rejects with the dispatch's text", async (cmd, args, text) => {
    await expect(fake.invoke(cmd, args)).rejects.toBe(text);
  });

  it("reports only the first failing argument and ignores extra keys", async () => {
    await expect(fake.invoke("git_remote_add", { url: 3 })).rejects.toBe(
      "invalid args `name` for command `git_remote_add`: command git_remote_add missing required key name",
    );
    await expect(fake.invoke("list_days", { extra: 1 })).resolves.toEqual([]);
  });

  it("takes an optional argument sent as null like one left out", async () => {
    const f = new FakeBackend();
    await f.invoke("capture_pause", { untilMs: null });
    expect((await f.invoke("capture_pause", {})) as object).toMatchObject({ suspended: { kind: "manual" } });
  });
});

describe("spans", () => {
  it("saves a span on existing lines and refuses bad edits with the store's texts", async () => {
    const fake = new FakeBackend({ days: { [day]: lines }, utcOffsetMinutes: 60 });
    const span = (await fake.invoke("save_span", { start: at("09:00:00"), end: at("09:00:05"), title: "Sync", notes: "" })) as {
      id: string; ts_end: string;
    };
    expect(span.id).toBe("2025-03-01T090000.000");
    expect(span.ts_end).toBe("2025-03-01T09:00:07+01:00");
    for (const [cmd, args, text] of [
      ["save_span", { start: at("09:00:05"), end: at("09:00:00"), title: "", notes: "" }, "end before start"],
      ["save_span", { start: at("09:00:00"), end: "2025-03-02T09:00:00.000+01:00", title: "", notes: "" }, "span must stay within one local day"],
      ["save_span", { start: "yesterday", end: at("09:00:00"), title: "", notes: "" }, "premature end of input"],
      ["edit_span", { id: "bad", title: "x", notes: null }, "bad span id: bad"],
      ["append_to_span", { id: span.id, end: at("08:00:00") }, "end before span start"],
      ["prepend_to_span", { id: span.id, start: at("09:00:10") }, "start after span end"],
      ["load_transcript", { date: "2025-02-30" }, "input is out of range"],
      ["purge_range", { start: at("09:00:05"), end: at("09:00:00") }, "purge range ends before it starts"],
    ] as const) {
      await expect(fake.invoke(cmd, args), cmd).rejects.toBe(text);
    }
    fake.holdWrites = true;
    await expect(fake.invoke("delete_span", { id: span.id })).rejects.toBe(GIT_HOLD_TEXT);
    fake.holdWrites = false;
    expect(await fake.invoke("append_to_span", { id: span.id, end: at("09:00:10") })).toMatchObject({ ts_end: "2025-03-01T09:00:12+01:00" });
    expect(await fake.invoke("purge_range", { start: at("09:00:00"), end: at("09:00:05") })).toBe(2);
    expect(await fake.invoke("load_minimap", { date: day, bucketCount: 24 })).toHaveLength(24);
  });

  it("answers a command with the failure a test asked for, then normally again", async () => {
    const fake = new FakeBackend();
    fake.fail("list_spans", "span index unreadable");
    await expect(fake.invoke("list_spans", {})).rejects.toBe("span index unreadable");
    await expect(fake.invoke("list_spans", {})).resolves.toEqual([]);
  });
});

describe("documents", () => {
  it("writes only over the text the page last saw", async () => {
    const fake = new FakeBackend({ files: { "/w/notes.md": "a\r\nb\r\n" } });
    await expect(fake.invoke("doc_open", { path: "/w/notes.txt" })).rejects.toBe("not a markdown file: /w/notes.txt");
    const handle = (await fake.invoke("doc_open", { path: "/w/notes.md" })) as string;
    expect(handle).toMatch(/^doc-[0-9a-f]{16}$/);
    const doc = (await fake.invoke("doc_read", { handle })) as { text: string; hash: string; crlf: boolean };
    expect(doc).toMatchObject({ text: "a\nb\n", crlf: true });
    expect(await fake.invoke("doc_write", { handle, text: "c\n", expectedHash: "stale", crlf: true })).toMatchObject({ kind: "conflict", text: "a\nb\n" });
    expect(await fake.invoke("doc_write", { handle, text: "c\n", expectedHash: doc.hash, crlf: true })).toMatchObject({ kind: "written" });
    expect(fake.files["/w/notes.md"]).toBe("c\r\n");
    await fake.invoke("doc_close", { handle });
    await expect(fake.invoke("doc_read", { handle })).rejects.toBe(`no document open as ${handle}`);
  });

  it("answers the real backend's handles, hashes and texts", async () => {
    const sha = (t: string) => createHash("sha256").update(t, "utf8").digest("hex");
    const fake = new FakeBackend({ files: { "/w/a.md": "x\ry\0z", "/w/big.md": ".".repeat(2_097_153) } });
    const handle = (await fake.invoke("doc_open", { path: "/w/a.md" })) as string;
    expect(handle).toBe(`doc-${sha("/w/a.md").slice(0, 16)}`);
    expect(await fake.invoke("doc_read", { handle })).toEqual(
      { path: "/w/a.md", name: "a.md", text: "x\ny\uFFFDz", hash: sha("x\ny\uFFFDz"), crlf: false });
    expect(await fake.invoke("doc_write", { handle, text: "new", expectedHash: sha("x\ny\uFFFDz"), crlf: false }))
      .toEqual({ kind: "written", hash: sha("new") });
    expect(await fake.invoke("doc_stat", { handle })).toEqual({ hash: sha("new") });
    const big = (await fake.invoke("doc_open", { path: "/w/big.md" })) as string;
    await expect(fake.invoke("doc_stat", { handle: big })).rejects.toBe("file too large to review: /w/big.md");
    for (const [path, text] of [["/w/.md", "not a markdown file: /w/.md"], ["/w/x/../a.md",
      "a document path may not climb out of its folder with ..: /w/x/../a.md"], ["/w/gone.md", "file no longer exists: /w/gone.md"]]) {
      await expect(fake.invoke("doc_open", { path })).rejects.toBe(text);
    }
  });
});
