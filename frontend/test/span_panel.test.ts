// The span panel: its texts (meta, copy, export name), the title field, the session strip with
// renaming by double click, the ended foot, and the panel hero.

import { runInAction } from "mobx";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents } from "../src/backend/events";
import { FakeBackend, type FakeOptions } from "../src/backend/fake/fake_backend";
import type { SpanWithLines } from "../src/backend/types";
import type { QvApp } from "../src/components/app_element";
import { exportFileName, spanCopyText } from "../src/components/span_panel/span_text";
import type { AgentsModel } from "../src/models/agents_model";
import type { SpansModel } from "../src/models/spans_model";
import { at, dayLines, localDay, settle } from "./app_fixture";
import "./setup_elements";

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("export file names", () => {
  it.each([
    ["Stand-up", "Stand-up.json"],
    ["Q1: planning", "Q1_planning.json"],
    ["a/b\\c", "a_b_c.json"],
    ["Café review v2.1", "Caf_review_v2.1.json"],
    [": /", "_.json"],
    ["under_score", "under_score.json"],
  ])("%j is saved as %j", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});

const today = localDay(0);
const lines = dayLines(today, [9 * 3600, 9 * 3600 + 65]);
const id = `${today}T090000.000`;
const span = { id, title: "Stand-up", ts_start: lines[0]!.t, ts_end: at(today, 9 * 3600 + 66), created_at: lines[1]!.t, notes: "" };

it("copies the title, the start and end, and the lines with their times", () => {
  const detail: SpanWithLines = { span, lines };
  const text = spanCopyText(detail);
  expect(text.split("\n")).toEqual([
    "Stand-up", expect.stringMatching(/^.+ — .+$/), "", "09:00:00 AM  line 0", "09:01:05 AM  line 1", "",
  ]);
});

async function openPanel(options: FakeOptions = {}) {
  const fake = new FakeBackend({ days: { [today]: lines }, spans: [span], ...options });
  document.body.innerHTML = "<qv-app></qv-app>";
  const app = document.querySelector("qv-app") as QvApp;
  const c = await app.init(createBackend(fake), createBackendEvents(fake), { dayWatch: false });
  c.get<SpansModel>("SpansModel").openDetail(id);
  await settle();
  const panel = app.querySelector("qv-span-panel")!;
  return { fake, c, panel, title: () => panel.querySelector<HTMLInputElement>('[data-field="title"]')! };
}

describe("the panel", () => {
  it("shows the span's meta and only a New session chip, marked active, when it has no sessions", async () => {
    const { panel } = await openPanel();
    expect(panel.querySelector(".qv-panel-meta")!.textContent).toMatch(/ · 09:00:00 AM → 09:01:06 AM · 1m 6s · 2 lines$/);
    const chips = [...panel.querySelectorAll(".qv-session-strip .qv-chip")];
    expect(chips.map((c) => [c.textContent, c.classList.contains("qv-chip--active")])).toEqual([["New session", true]]);
  });

  it("puts the old title back when the field is cleared, and sends nothing", async () => {
    const { fake, title } = await openPanel();
    title().value = "   ";
    title().dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(title().value).toBe("Stand-up");
    expect(fake.count("edit_span")).toBe(0);
  });

  it("commits a new title and shows the old one when the edit fails", async () => {
    const { fake, title } = await openPanel();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("edit_span", "Quorvel is pulling new commits into the transcripts folder; try again in a moment");
    title().value = " Daily ";
    title().dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(title().value).toBe("Stand-up");
    title().value = "Daily";
    title().dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(fake.calls.filter((c) => c.cmd === "edit_span").at(-1)!.args).toEqual({ id, title: "Daily", notes: "" });
    expect(title().value).toBe("Daily");
  });

  it("renames a session on a double click: Escape keeps the old name, leaving the field saves the new one", async () => {
    const { fake, c, panel } = await openPanel();
    const agents = c.get<AgentsModel>("AgentsModel");
    runInAction(() => agents.summaries.set(id, { sessions: [{ id: "s1", name: "Notes", status: "idle", outputs: [] }] }));
    await settle();
    const edit = () => {
      const chip = panel.querySelector<HTMLElement>('.qv-chip-main[data-session-id="s1"]')!;
      chip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
      return panel.querySelector<HTMLInputElement>('[data-field="session-name"]')!;
    };
    let field = edit();
    expect(document.activeElement).toBe(field);
    field.value = "Changed";
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(fake.count("agent_rename")).toBe(0);
    expect(panel.querySelector(".qv-chip-main[data-session-id=\"s1\"]")!.textContent).toBe("Notes");
    field = edit();
    field.value = "Follow-ups";
    field.blur();
    await settle();
    expect(fake.calls.filter((x) => x.cmd === "agent_rename").map((x) => x.args)).toEqual([{ spanId: id, sessionId: "s1", name: "Follow-ups" }]);
  });

  it("shows the ended note instead of the composer for a session that cannot be resumed", async () => {
    const { c, panel } = await openPanel();
    const agents = c.get<AgentsModel>("AgentsModel");
    runInAction(() => {
      agents.session = { spanId: id, sessionId: "s1", status: "dead", agentId: null, name: "", canResume: true, cwd: null, events: [], earlier: null };
    });
    expect(panel.querySelector("qv-agent-composer")).not.toBeNull();
    runInAction(() => (agents.session = { ...agents.session!, canResume: false }));
    expect(panel.querySelector("qv-agent-composer")).toBeNull();
    expect(panel.querySelector(".qv-panel-ended")!.textContent).toContain("This session has ended and can't be resumed.");
  });

  it("keeps the title field and the body when a session's status changes", async () => {
    const { c, panel, title } = await openPanel();
    const agents = c.get<AgentsModel>("AgentsModel");
    runInAction(() => {
      agents.summaries.set(id, { sessions: [{ id: "s1", name: "Notes", status: "running", outputs: [] }] });
      agents.viewSessionId = "s1";
      agents.session = { spanId: id, sessionId: "s1", status: "running", agentId: null, name: "Notes", canResume: false, cwd: null, events: [], earlier: null };
    });
    expect(panel.querySelector(".qv-chip-dot")).not.toBeNull();
    const field = title();
    const body = panel.querySelector('[data-field="body"]')!.firstElementChild;
    agents.handleUpdate({ span_id: id, session_id: "s1", at: "", event: { type: "status", state: "idle" } });
    expect(title()).toBe(field);
    expect(panel.querySelector('[data-field="body"]')!.firstElementChild).toBe(body);
    expect(panel.querySelector(".qv-chip-dot")).toBeNull();
  });

  it("offers the enabled templates in the hero once an agent is available", async () => {
    const { c, panel } = await openPanel({
      config: {
        agents: [{ id: "a1", name: "Helper", command: "helper", args: [], env: [] }],
        agent_templates: [
          { id: "t1", name: "Summary <b>", description: "Write a summary", agent_id: "a1", cwd: "", instructions: "Summarise", enabled: true },
          { id: "t2", name: "Off", description: "", agent_id: "a1", cwd: "", instructions: "", enabled: false },
        ],
      },
    });
    await c.get<AgentsModel>("AgentsModel").loadDefaults();
    const names = [...panel.querySelectorAll(".qv-hero-suggestion-name")].map((e) => e.textContent);
    expect(names).toEqual(["Summary <b>"]);
    expect(panel.querySelector(".qv-hero-title")!.textContent).toBe("What should we do with this meeting?");
  });
});
