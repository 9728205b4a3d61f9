// Every method of the command client against the command surface: the command it invokes and
// exactly the camelCase keys it sends.

import { describe, expect, it } from "vitest";
import { createBackend, type Backend } from "../src/backend/backend";
import { COMMANDS } from "../src/backend/commands";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import { Channel, type Transport } from "../src/backend/transport";

function recorder() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const transport: Transport = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      return null;
    },
    listen: async () => 1,
    unlisten: async () => {},
    channel: (fn) => new Channel(fn),
    close: async () => {},
  };
  return { calls, backend: createBackend(transport) };
}

type Row = [method: keyof Backend, args: unknown[], cmd: string, keys: string[]];

// The Part's tables, written out independently of the client.
const TABLE: Row[] = [
  ["getStatus", [], "get_status", []],
  ["permissionsCheck", [], "permissions_check", []],
  ["pickDirectory", [], "pick_directory", []],
  ["uiPainted", [], "ui_painted", []],
  ["getConfig", [], "get_config", []],
  ["setConfig", [{ appearance: "dark" }], "set_config", ["patch"]],
  ["listMicDevices", [], "list_mic_devices", []],
  ["listDays", [], "list_days", []],
  ["loadTranscript", ["2025-03-01"], "load_transcript", ["date"]],
  ["loadMinimap", ["2025-03-01", 240], "load_minimap", ["date", "bucketCount"]],
  ["purgeRange", ["a", "b"], "purge_range", ["start", "end"]],
  ["saveSpan", ["a", "b", "t", "", "google:1"], "save_span", ["start", "end", "title", "notes", "eventId"]],
  ["editSpan", ["id", "t", null], "edit_span", ["id", "title", "notes"]],
  ["appendToSpan", ["id", "e"], "append_to_span", ["id", "end"]],
  ["prependToSpan", ["id", "s"], "prepend_to_span", ["id", "start"]],
  ["listSpans", [], "list_spans", []],
  ["getSpan", ["id"], "get_span", ["id"]],
  ["deleteSpan", ["id"], "delete_span", ["id"]],
  ["getStorageInfo", [], "get_storage_info", []],
  ["moveStorageDir", ["/x"], "move_storage_dir", ["dir"]],
  ["gitInfo", [], "git_info", []],
  ["gitInit", [], "git_init", []],
  ["gitRemoteAdd", ["origin", "u"], "git_remote_add", ["name", "url"]],
  ["gitRemoteSetUrl", ["origin", "u"], "git_remote_set_url", ["name", "url"]],
  ["gitRemoteRemove", ["origin"], "git_remote_remove", ["name"]],
  ["setShortcut", [null], "set_shortcut", ["accelerator"]],
  ["shortcutsSuspend", [true], "shortcuts_suspend", ["suspended"]],
  ["shortcutSpanStarted", [], "shortcut_span_started", []],
  ["shortcutSpanEnded", [true], "shortcut_span_ended", ["saved"]],
  ["shortcutMeetingState", ["save"], "shortcut_meeting_state", ["state"]],
  ["listModels", [], "list_models", []],
  ["modelDownloaded", ["tiny"], "model_downloaded", ["name"]],
  ["downloadModel", ["tiny", "onboarding"], "download_model", ["name", "source"]],
  ["deleteModel", ["tiny"], "delete_model", ["name"]],
  ["benchmarkModel", ["tiny"], "benchmark_model", ["name"]],
  ["transcriptionSpeed", [], "transcription_speed", []],
  ["hfLookup", ["o/m"], "hf_lookup", ["input"]],
  ["addHfModel", ["o/m", "main", "f.bin"], "add_hf_model", ["repo", "revision", "file"]],
  ["addHfConversion", ["o/m", "main"], "add_hf_conversion", ["repo", "revision"]],
  ["importModelFile", [], "import_model_file", []],
  ["calendarListAccounts", [], "calendar_list_accounts", []],
  ["calendarConnect", ["google"], "calendar_connect", ["provider"]],
  ["calendarConnectIcs", ["https://x"], "calendar_connect_ics", ["url"]],
  ["calendarConnectCancel", [], "calendar_connect_cancel", []],
  ["calendarDisconnect", ["google"], "calendar_disconnect", ["provider"]],
  ["calendarSyncNow", [], "calendar_sync_now", []],
  ["calendarListEvents", ["2025-03-01"], "calendar_list_events", ["date"]],
  ["calendarPending", [], "calendar_pending", []],
  ["calendarNextEvent", [], "calendar_next_event", []],
  ["calendarDiscardPending", ["google:1"], "calendar_discard_pending", ["eventId"]],
  ["calendarSavePending", ["google:1"], "calendar_save_pending", ["eventId"]],
  ["captureState", [], "capture_state", []],
  ["capturePause", [900000], "capture_pause", ["untilMs"]],
  ["captureResume", [], "capture_resume", []],
  ["capturePauseUntilNextMeeting", [], "capture_pause_until_next_meeting", []],
  ["captureRecordNow", [], "capture_record_now", []],
  ["captureStopRecording", [], "capture_stop_recording", []],
  ["captureSetEventSkipped", ["google:1", true], "capture_set_event_skipped", ["eventId", "skipped"]],
  ["listAgents", [], "list_agents", []],
  ["agentsCatalog", [true], "agents_catalog", ["refresh"]],
  ["agentSessions", ["s"], "agent_sessions", ["spanId"]],
  ["agentStart", ["s", "", "a", "/w", "p", null], "agent_start", ["spanId", "name", "agentId", "cwd", "prompt", "templateId"]],
  ["agentPrompt", ["s", "x", "t"], "agent_prompt", ["spanId", "sessionId", "text"]],
  ["agentCancel", ["s", "x"], "agent_cancel", ["spanId", "sessionId"]],
  ["agentStop", ["s", "x"], "agent_stop", ["spanId", "sessionId"]],
  ["agentRestart", ["s", "x"], "agent_restart", ["spanId", "sessionId"]],
  ["agentRename", ["s", "x", "n"], "agent_rename", ["spanId", "sessionId", "name"]],
  ["agentDelete", ["s", "x"], "agent_delete", ["spanId", "sessionId"]],
  ["agentSession", ["s", "x", 7], "agent_session", ["spanId", "sessionId", "before"]],
  ["agentSpanSummaries", [["s"]], "agent_span_summaries", ["spanIds"]],
  ["agentOpenOutput", ["/p"], "agent_open_output", ["path"]],
  ["agentRevealOutput", ["/p"], "agent_reveal_output", ["path"]],
  ["docOpen", ["/a.md"], "doc_open", ["path"]],
  ["docClose", ["h"], "doc_close", ["handle"]],
  ["docRead", ["h"], "doc_read", ["handle"]],
  ["docStat", ["h"], "doc_stat", ["handle"]],
  ["docWrite", ["h", "t", "x", false], "doc_write", ["handle", "text", "expectedHash", "crlf"]],
  ["docReveal", ["h"], "doc_reveal", ["handle"]],
  ["usageEvent", [{ name: "onboarding_consent_help_opened" }], "usage_event", ["event"]],
  ["usageCount", ["doc_opened"], "usage_count", ["counter"]],
  ["usageOnboardingState", ["model", "none"], "usage_onboarding_state", ["step", "busy"]],
];

describe("Backend methods", () => {
  it.each(TABLE)("%s invokes its command with exactly its keys", async (method, args, cmd, keys) => {
    const { calls, backend } = recorder();
    await (backend[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(calls).toHaveLength(1);
    expect(calls[0]!.cmd).toBe(cmd);
    expect(Object.keys(calls[0]!.args)).toEqual(keys);
    // The surface the fake checks against names the same keys.
    expect(COMMANDS[cmd]!.map((s) => s.key)).toEqual(keys);
  });

  it("covers every command of the surface but the two the page never calls", () => {
    const pageNeverCalls = new Set(["open_span", "close_span"]);
    expect(new Set(TABLE.map((r) => r[2]))).toEqual(new Set(Object.keys(COMMANDS).filter((c) => !pageNeverCalls.has(c))));
  });

  it("passes arguments through unchanged", async () => {
    const { calls, backend } = recorder();
    await backend.saveSpan("2025-03-01T09:00:00+01:00", "2025-03-01T10:00:00+01:00", "Sync", "", "google:7");
    expect(calls[0]!.args).toEqual({
      start: "2025-03-01T09:00:00+01:00", end: "2025-03-01T10:00:00+01:00", title: "Sync", notes: "", eventId: "google:7",
    });
  });

  it.each([
    [[], "settings"],
    [["onboarding"], "onboarding"],
  ])("downloadModel with %j sends source %s", async (extra, source) => {
    const { calls, backend } = recorder();
    await (backend.downloadModel as (...a: unknown[]) => Promise<unknown>)("tiny", ...extra);
    expect(calls[0]!.args).toEqual({ name: "tiny", source });
  });

  it("sends values every command accepts, and hands a rejection to the caller unchanged", async () => {
    const fake = new FakeBackend();
    const backend = createBackend(fake);
    for (const [method, args] of TABLE) {
      const outcome = await (backend[method] as (...a: unknown[]) => Promise<unknown>)(...args).then(
        () => "",
        (e) => String(e),
      );
      expect(outcome, method).not.toMatch(/^invalid args|not found$/);
    }
    await expect(backend.editSpan("nope", "Title", null)).rejects.toBe("bad span id: nope");
  });
});
