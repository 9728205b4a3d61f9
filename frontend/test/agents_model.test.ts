// The agents model: folding a session's events, the summaries' outputs, the defaults, and the
// session operations against the fake backend; and the stream's items and tool summaries.

import { afterEach, describe, expect, it, vi } from "vitest";
import { catalogEntry } from "../src/backend/fake/fake_backend";
import type { AgentEvent, AgentUpdate, LoggedAgentEvent } from "../src/backend/types";
import { buildStreamItems, toolSummary, type ToolRow } from "../src/components/agents/stream_items";
import { applySessionEvent, type AgentsModel, type SessionView, type StoredEvent } from "../src/models/agents_model";
import { at, dayLines, localDay, settle, startApp } from "./app_fixture";

afterEach(() => vi.restoreAllMocks());

const blank: SessionView = { spanId: "sp", sessionId: "s1", status: "running", agentId: "a", name: "", canResume: false, cwd: null, events: [], earlier: null };
const fold = (events: AgentEvent[]) => events.reduce((v, e, i) => applySessionEvent(v, `t${i}`, e), blank);
const types = (v: SessionView) => v.events.map((e) => (e.type === "message_chunk" || e.type === "thought_chunk" ? `${e.type}:${e.text}` : e.type));

describe("folding a session's events", () => {
  it.each<[string, AgentEvent[], string[]]>([
    ["chunks in a row make one message", [
      { type: "message_chunk", text: "Hel" }, { type: "message_chunk", text: "lo" }, { type: "message_chunk", text: "!" },
    ], ["message_chunk:Hello!"]],
    ["a thought between chunks splits them", [
      { type: "message_chunk", text: "a" }, { type: "thought_chunk", text: "hm" }, { type: "thought_chunk", text: "m" },
      { type: "message_chunk", text: "b" },
    ], ["message_chunk:a", "thought_chunk:hmm", "message_chunk:b"]],
    ["only failures with a text are kept of the statuses", [
      { type: "status", state: "running" }, { type: "status", state: "error", error: "" }, { type: "status", state: "error", error: "boom" },
    ], ["status"]],
    ["queue and title events are not stored", [
      { type: "queue_cleared", prompts: ["x"] }, { type: "session_info", name: "Title" }, { type: "user_message", text: "hi" },
    ], ["user_message"]],
    ["an update without its call is dropped", [{ type: "tool_call_update", id: "nope", status: "completed" }], []],
  ])("%s", (_name, events, expected) => {
    expect(types(fold(events))).toEqual(expected);
  });

  it("keeps each stored event's first time and takes the title from session_info", () => {
    const v = fold([{ type: "message_chunk", text: "a" }, { type: "message_chunk", text: "b" }, { type: "session_info", name: "Notes" }]);
    expect(v.events[0]!.at).toBe("t0");
    expect(v.name).toBe("Notes");
  });

  it("replaces the plan in place, so only the latest stays where the first was", () => {
    const v = fold([
      { type: "plan", entries: [{ content: "one", status: "pending" }] },
      { type: "message_chunk", text: "x" },
      { type: "plan", entries: [{ content: "one", status: "completed" }] },
    ]);
    expect(types(v)).toEqual(["plan", "message_chunk:x"]);
    expect(v.events[0]).toMatchObject({ entries: [{ content: "one", status: "completed" }], at: "t2" });
  });

  it("updates the latest call of an id: status, title, locations replaced; writes added; empty raw values ignored", () => {
    const v = fold([
      { type: "tool_call", id: "c", title: "old", kind: "edit", status: "pending", locations: ["/a"], shell_writes: ["/w1"], raw_input: { q: 1 } },
      { type: "tool_call_update", id: "c", status: "completed", title: "new", locations: ["/b"], shell_writes: ["/w1", "/w2"], raw_input: {}, raw_output: "" },
      { type: "tool_call_update", id: "c", raw_output: { ok: true } },
    ]);
    expect(v.events).toEqual([
      expect.objectContaining({ type: "tool_call", title: "new", status: "completed", locations: ["/b"], shell_writes: ["/w1", "/w2"], raw_input: { q: 1 }, raw_output: { ok: true } }),
    ]);
  });

  it("shares the events before a merged chunk, so a long answer copies no more than the list", () => {
    const v1 = fold([{ type: "user_message", text: "q" }, { type: "message_chunk", text: "a" }]);
    const v2 = applySessionEvent(v1, "t", { type: "message_chunk", text: "b" });
    expect(v2.events[0]).toBe(v1.events[0]);
  });
});

describe("stream items", () => {
  const ev = (e: AgentEvent): StoredEvent => ({ ...e, at: "" }) as StoredEvent;

  it("shows two chunks, a call and another chunk as an answer, a group of one, and a second answer", () => {
    const v = fold([
      { type: "message_chunk", text: "a" }, { type: "message_chunk", text: "b" },
      { type: "tool_call", id: "1", title: "Read", kind: "read", status: "completed" },
      { type: "message_chunk", text: "c" },
    ]);
    expect(buildStreamItems(v.events).map((i) => i.type)).toEqual(["message", "tools", "message"]);
  });

  it("marks only the first prompt as carrying the transcript, and turns an error status into an error item", () => {
    const items = buildStreamItems([
      ev({ type: "user_message", text: "one" }), ev({ type: "status", state: "error", error: "agent gone" }), ev({ type: "user_message", text: "two" }),
    ]);
    expect(items).toEqual([{ type: "user", text: "one", ctx: true }, { type: "error", text: "agent gone" }, { type: "user", text: "two", ctx: false }]);
  });

  it("reads a call's details from its raw input and output, and makes a row of a written file", () => {
    const [tools] = buildStreamItems([
      ev({ type: "tool_call", id: "x", title: "Bash", kind: "execute", status: "in_progress", raw_input: { command: "ls", description: "List" } }),
      ev({ type: "tool_call", id: "y", title: "Edit", kind: "edit", status: "pending", raw_input: { file_path: "/n/a.md" }, locations: ["/n/a.md", "/n/b.md"] }),
      ev({ type: "tool_call", id: "z", title: "Think", kind: "think", status: "completed", raw_input: {} }),
      ev({ type: "tool_call_update", id: "y", status: "failed", raw_output: "denied" }),
      ev({ type: "write_file", path: "/n/out.md" }),
    ]);
    const rows = (tools as { rows: ToolRow[] }).rows;
    expect(rows).toEqual([
      { id: "x", title: "Bash", kind: "execute", status: "in_progress", input: { command: "ls", description: "List" }, command: "ls", description: "List" },
      { id: "y", title: "Edit", kind: "edit", status: "failed", input: { file_path: "/n/a.md" }, output: "denied", paths: ["/n/a.md", "/n/b.md"] },
      { id: "z", title: "Think", kind: "think", status: "completed" },
      { id: "write:4", title: "out.md", kind: "write", status: "completed", paths: ["/n/out.md"] },
    ]);
  });

  it.each([
    [["execute", "execute", "read", "fetch"], "Ran 2 commands, read a file, used a tool"],
    [["write", "edit", "edit"], "Edited 2 files, created a file"],
    [["read"], "Read a file"],
    [["other", "execute"], "Ran a command, used a tool"],
  ])("summarises kinds %j as %j", (kinds, text) => {
    expect(toolSummary(kinds.map((kind, i) => ({ id: String(i), title: "", kind, status: "completed" })))).toBe(text);
  });
});

const today = localDay(0);
const lines = dayLines(today, [9 * 3600, 9 * 3600 + 65]);
const spanId = `${today}T090000.000`;
const span = { id: spanId, title: "Stand-up", ts_start: lines[0]!.t, ts_end: at(today, 9 * 3600 + 66), created_at: lines[1]!.t, notes: "" };
const folder = "/home/user/notes";
const customAgent = { id: "agent-1", name: "Mine", command: "my-agent", args: [], env: [] as [string, string][] };

async function model(config: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) {
  const app = await startApp({
    days: { [today]: lines }, spans: [span], files: { [`${folder}/readme.md`]: "x" }, agentStepMs: 1,
    config: { agents: [customAgent], last_cwd: folder, ...config } as never, ...extra,
  });
  const agents = app.get<AgentsModel>("AgentsModel");
  await agents.openForSpan(spanId);
  return { ...app, agents };
}

async function until(check: () => boolean, rounds = 200, what = ""): Promise<void> {
  for (let i = 0; i < rounds && !check(); i++) await new Promise((r) => setTimeout(r, 2));
  expect(check(), what).toBe(true);
}

describe("the agents model over the fake backend", () => {
  it.each([
    ["an available last agent", { last_agent_id: "agent-1" }, "agent-1"],
    ["an unknown last agent falls back to the first available", { last_agent_id: "gone" }, "claude"],
  ])("defaults the composer's agent: %s", async (_name, config, expected) => {
    const { agents } = await model(config);
    expect(agents.draftAgentId).toBe(expected);
    expect(agents.draftCwd).toBe(folder);
  });

  it("offers custom agents always, and built-in ones only when the catalogue calls them ready", async () => {
    const { agents } = await model();
    const entry = (id: string, level: "ready" | "needs_setup" | "missing") => catalogEntry(id, id, level);
    agents.catalog = null;
    expect(agents.availableAgents.map((a) => a.id)).toContain("codex");
    const { runInAction } = await import("mobx");
    runInAction(() => (agents.catalog = { entries: [entry("claude", "ready"), entry("codex", "needs_setup"), entry("cursor", "missing")], npx_ok: true, node_version: null }));
    const ids = agents.availableAgents.map((a) => a.id);
    expect(ids).toContain("claude");
    expect(ids).not.toContain("codex");
    expect(ids).not.toContain("cursor");
    expect(ids).toContain("agent-1");
  });

  it("runs a session from its first prompt to a written output and a title", async () => {
    const { agents, fake } = await model({ last_agent_id: "agent-1" });
    expect(await agents.startDraft("work")).toBe(true);
    await until(() => agents.session?.status === "idle" && agents.session.name === "Agent title");
    const summary = agents.sessionsFor(spanId)[0]!;
    expect(summary).toMatchObject({ name: "Agent title", status: "idle" });
    expect(summary.outputs).toEqual([`${folder}/out.md`, `${folder}/shell.txt`]);
    expect(agents.currentPlan).toEqual([{ content: "write notes", status: "in_progress" }]);
    expect(fake.calls.find((c) => c.cmd === "agent_start")!.args).toEqual({
      spanId, name: "", agentId: "agent-1", cwd: folder, prompt: "work", templateId: null,
    });
  });

  it("names a new session by its start to the millisecond, as the real backend does, also at a whole second", async () => {
    const { fake } = await model();
    vi.spyOn(Date, "now").mockReturnValue(new Date(2025, 2, 3, 11, 18, 0, 0).getTime());
    const first = await fake.invoke("agent_start", { spanId, name: "", agentId: "agent-1", cwd: folder, prompt: "x", templateId: null });
    const second = await fake.invoke("agent_start", { spanId, name: "", agentId: "agent-1", cwd: folder, prompt: "x", templateId: null });
    expect([first, second]).toEqual(["20250303T111800000", "20250303T111800001"]);
  });

  it("adds a completed edit's places and shell writes to the outputs, and a read's places not at all", async () => {
    const { agents } = await model();
    const send = (event: AgentEvent) => agents.handleUpdate({ span_id: "other", session_id: "s9", at: "", event } as AgentUpdate);
    send({ type: "tool_call", id: "r", kind: "read", status: "completed", locations: ["/r.md"] });
    send({ type: "tool_call", id: "e", kind: "edit", status: "pending", locations: ["/e.md"] });
    expect(agents.sessionsFor("other")[0]!.outputs).toEqual([]);
    send({ type: "tool_call_update", id: "e", status: "completed", shell_writes: ["/w.txt"] });
    send({ type: "write_file", path: "/e.md" });
    expect(agents.sessionsFor("other")[0]!.outputs).toEqual(["/e.md", "/w.txt"]);
  });

  it("hands a dropped queue back, clears a pending Stop on another status, and asks whether a dead session can resume", async () => {
    const { agents, fake } = await model({ last_agent_id: "agent-1" });
    await agents.startDraft("wait");
    await until(() => agents.session?.status === "running", 200, "running");
    const restored: string[][] = [];
    agents.queueRestored.subscribe((p) => restored.push(p));
    await agents.prompt("later one");
    await agents.prompt("later two");
    agents.cancel();
    expect(agents.cancelRequested).toBe(true);
    await until(() => agents.session?.status === "idle", 200, "idle after cancel");
    expect(agents.cancelRequested).toBe(false);
    expect(restored).toEqual([["later one", "later two"]]);
    agents.forceStop();
    await until(() => agents.session?.status === "dead" && agents.session.canResume, 200, "dead");
    expect(fake.count("agent_session")).toBeGreaterThan(0);
    expect(agents.submitKind).toBe("resume");
    expect(await agents.resumeWith("again")).toBe(true);
    await until(() => agents.session?.status === "idle" && agents.session.events.some((e) => e.type === "message_chunk" && e.text === "echo again"));
  });

  it("shows the latest page of a long session, and folds an earlier page in front of it", async () => {
    const t = "2025-03-01T09:00:00+01:00";
    const events: LoggedAgentEvent[] = [
      { type: "tool_call", id: "c", title: "Edit", kind: "edit", status: "pending", at: t },
      ...Array.from({ length: 198 }, (_, i): LoggedAgentEvent => ({ type: "user_message", text: `q${i}`, at: t })),
      { type: "message_chunk", text: "a", at: t },
      // The next page: the call's update comes before the page that holds the call is shown.
      { type: "message_chunk", text: "b", at: t },
      { type: "tool_call_update", id: "c", status: "completed", at: t },
      ...Array.from({ length: 198 }, (_, i): LoggedAgentEvent => ({ type: "user_message", text: `r${i}`, at: t })),
    ];
    const { agents, fake } = await model({}, {
      sessions: { [spanId]: [{ id: "20250301T090000000", name: "Long", status: "dead", outputs: [], events }] },
    });
    await agents.loadSummaries([spanId]);
    await agents.openForSpan(spanId);
    const shown = agents.session!;
    expect(shown.events.length).toBe(199);
    expect(shown.events[0]).toMatchObject({ type: "message_chunk", text: "b" });
    expect(shown.earlier).toBe(200);
    await agents.loadEarlier();
    const all = agents.session!;
    expect(all.earlier).toBeNull();
    expect(all.events.length).toBe(1 + 198 + 1 + 198);
    expect(all.events[0]).toMatchObject({ type: "tool_call", status: "completed" });
    expect(all.events[199]).toMatchObject({ type: "message_chunk", text: "ab" });
    expect(fake.calls.filter((c) => c.cmd === "agent_session").at(-1)!.args).toMatchObject({ before: 200 });
    await agents.loadEarlier();
    expect(agents.session).toBe(all);
  });

  it("rolls a failed rename back, and opens the newest remaining session after deleting the viewed one", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { agents, fake } = await model({}, {
      sessions: { [spanId]: [{ id: "20250301T090000000", name: "Old", status: "dead", outputs: [] }, { id: "20250301T100000000", name: "New", status: "dead", outputs: [] }] },
    });
    await agents.loadSummaries([spanId]);
    await agents.openForSpan(spanId);
    expect(agents.viewSessionId).toBe("20250301T100000000");
    fake.fail("agent_rename", "no such agent session");
    await agents.renameSession(spanId, "20250301T100000000", "  Renamed ");
    expect(agents.sessionsFor(spanId).map((s) => s.name)).toEqual(["Old", "New"]);
    expect(agents.session!.name).toBe("New");
    await agents.deleteSession(spanId, "20250301T100000000");
    expect(agents.viewSessionId).toBe("20250301T090000000");
    await agents.deleteSession(spanId, "20250301T090000000");
    expect(agents.session).toBeNull();
    expect(agents.summaries.has(spanId)).toBe(false);
    // A late event of a deleted session does not bring it back.
    agents.handleUpdate({ span_id: spanId, session_id: "20250301T090000000", at: "", event: { type: "status", state: "idle" } });
    expect(agents.summaries.has(spanId)).toBe(false);
  });
});
