// The settings model over the fake backend: patches laid over the local copy, the dialog's loads,
// the feature-flags rule, the git settings as whole records, and the agent and template forms.

import { describe, expect, it } from "vitest";
import type { GitSettings } from "../src/backend/types";
import type { CalendarModel } from "../src/models/calendar_model";
import type { GitModel } from "../src/models/git_model";
import { parseEnvLines, splitCommandLine, type SettingsModel } from "../src/models/settings_model";
import { settle, startApp } from "./app_fixture";

async function settings(options: Parameters<typeof startApp>[0] = {}, open = true) {
  const app = await startApp(options, { onboarding: false });
  const model = app.get<SettingsModel>("SettingsModel");
  if (open) await model.open();
  const patches = () => app.fake.calls.filter((c) => c.cmd === "set_config").map((c) => c.args.patch);
  return { ...app, model, patches };
}

const repo = (remotes: string[] = [], branch: string | null = "main") => ({
  repo: { root: "~/Documents/Quorvel", branch, main_branch: "main" as const, remotes: remotes.map((name) => ({ name, url: `git@example.com:${name}.git` })), top_level: "/home/user/Documents/Quorvel", enclosing: false, sync_on: true, unpushed: 0 },
});

describe("applying a patch", () => {
  it("sends the patch and leaves cfg null before the dialog was ever opened", async () => {
    const { model, patches, fake } = await settings({}, false);
    const statusLoads = fake.count("get_status");
    await model.applyPatch({ appearance: "dark" });
    expect(model.cfg).toBeNull();
    expect(patches()).toEqual([{ appearance: "dark" }]);
    await settle();
    expect(fake.count("get_status")).toBe(statusLoads + 1);
  });

  it("replaces whole values, keeps the patch when the backend refuses it, and does not reload the status then", async () => {
    const { model, fake } = await settings({ config: { feature_flags: ["x"] } });
    const before = model.cfg;
    fake.fail("set_config", "disk full");
    const statusLoads = fake.count("get_status");
    await expect(model.applyPatch({ feature_flags: ["y"], usage_sharing: false })).rejects.toBe("disk full");
    expect(model.cfg).not.toBe(before);
    expect(model.cfg).toMatchObject({ feature_flags: ["y"], usage_sharing: false, appearance: "system" });
    await settle();
    expect(fake.count("get_status")).toBe(statusLoads);
  });

  it("changes the interface language only when it differs, then asks for the reload", async () => {
    const { model, patches } = await settings({ config: { ui_language: "de" } });
    let reloads = 0;
    model.languageChanged.subscribe(() => reloads++);
    await model.setUiLanguage("de");
    expect(patches()).toEqual([]);
    await model.setUiLanguage("fr");
    expect(patches()).toEqual([{ ui_language: "fr" }]);
    expect(reloads).toBe(1);
  });
});

describe("loading the dialog", () => {
  it("shows the one device default when the microphone list fails", async () => {
    const { model, fake } = await settings({}, false);
    fake.fail("list_mic_devices", "no sound server");
    await model.open();
    expect(model.devices).toEqual(["default"]);
    expect(model.cfg).not.toBeNull();
  });

  it.each(["get_config", "get_storage_info", "list_models"])("keeps what it showed when %s fails, and fires no load", async (cmd) => {
    const { model, fake } = await settings({ config: { appearance: "dark" } });
    let loads = 0;
    model.loaded.subscribe(() => loads++);
    const cfg = model.cfg;
    fake.config.appearance = "light";
    fake.fail(cmd, "broken");
    await model.open();
    expect(model.cfg).toBe(cfg);
    expect(loads).toBe(0);
  });

  it("resets the connect flow, the move error and the blank clicks at each opening", async () => {
    const { model, fake, get } = await settings({}, false);
    fake.fail("move_storage_dir", "that's already the transcripts folder");
    await model.moveStorage("/home/user/Documents/Quorvel");
    expect(model.moveOp.error).toBe("that's already the transcripts folder");
    model.navBlankClick();
    await model.open();
    expect(model.moveOp.error).toBeNull();
    expect(model.blankClicks).toBe(0);
    expect(get<CalendarModel>("CalendarModel").connecting).toBeNull();
  });

  it("follows the Dock switch changed from the tray", async () => {
    const { model, fake } = await settings();
    fake.emit("config:hide_dock_icon", true);
    await settle();
    expect(model.cfg!.hide_dock_icon).toBe(true);
  });
});

describe("the feature-flags rule", () => {
  it("reveals the section at the seventh blank click, however slow", async () => {
    const { model, patches } = await settings({ config: { feature_flags: ["other"] } });
    for (let i = 0; i < 6; i++) model.navBlankClick();
    expect(patches()).toEqual([]);
    model.setSection("recording");
    model.navBlankClick();
    expect(model.section).toBe("flags");
    expect(model.blankClicks).toBe(0);
    expect(patches()).toEqual([{ feature_flags: ["other", "feature_flags"] }]);
    model.navBlankClick();
    expect(model.blankClicks).toBe(0);
  });

  it("starts counting again after the dialog reopens", async () => {
    const { model, patches } = await settings();
    for (let i = 0; i < 6; i++) model.navBlankClick();
    await model.open();
    model.navBlankClick();
    expect(model.section).not.toBe("flags");
    expect(patches()).toEqual([]);
  });

  it("switching the flag off on its own section goes back to general and resets the count", async () => {
    const { model, patches } = await settings({ config: { feature_flags: ["a", "feature_flags", "b"] } });
    model.setSection("flags");
    await model.setFlag("feature_flags", false);
    expect(model.section).toBe("general");
    expect(patches()).toEqual([{ feature_flags: ["a", "b"] }]);
  });
});

describe("git settings", () => {
  const gitOf = (patches: unknown[]) => (patches.at(-1) as { git: GitSettings }).git;

  it.each([
    ["off", false, false],
    ["day_end", true, false],
    ["spans", false, true],
    ["both", true, true],
  ] as const)("commit state %s", async (state, dayEnd, spans) => {
    const { model, patches } = await settings();
    await model.setGitCommitState(state);
    expect(gitOf(patches())).toMatchObject({ commit_day_end: dayEnd, commit_span_changes: spans, push: { kind: "all" } });
    expect(model.gitCommitState).toBe(state);
  });

  it.each([
    ["the current branch", repo([], "work"), undefined, "work"],
    ["an empty name on a detached HEAD", repo([], null), undefined, ""],
    ["the name already chosen", repo([], "work"), { kind: "specific" as const, name: "notes" }, "notes"],
  ])("the specific branch rule takes %s", async (_name, git, branches, want) => {
    const base = (await settings()).fake.config.git;
    const { model, patches } = await settings({ git, config: { git: { ...base, branches: branches ?? base.branches } } });
    await model.setGitBranches("specific");
    expect(gitOf(patches()).branches).toEqual({ kind: "specific", name: want });
  });

  it("moves a remote switched on again to the end of the selected list", async () => {
    const base = (await settings()).fake.config.git;
    const { model, patches } = await settings({
      git: repo(["origin", "backup"]),
      config: { git: { ...base, push: { kind: "selected", remotes: ["origin", "backup"] } } },
    });
    await model.setGitPushRemote("origin", true);
    expect(gitOf(patches()).push).toEqual({ kind: "selected", remotes: ["backup", "origin"] });
  });

  it.each([
    ["a selected remote leaves the list", ["origin", "backup"], "origin", [{ kind: "selected", remotes: ["backup"] }]],
    ["another remote leaves the rule alone", ["backup"], "origin", []],
  ])("removing %s", async (_name, selected, removed, pushPatches) => {
    const base = (await settings()).fake.config.git;
    const { model, patches, get } = await settings({
      git: repo(["origin", "backup"]),
      config: { git: { ...base, push: { kind: "selected", remotes: selected } } },
    });
    expect(await model.removeRemote(removed)).toBe(true);
    expect(patches().map((p) => (p as { git: GitSettings }).git.push)).toEqual(pushPatches);
    expect(get<GitModel>("GitModel").info!.repo!.remotes.map((r) => r.name)).toEqual(["backup"]);
  });

  it("stores a prompt of blanks as null and a message without its blanks", async () => {
    const { model, patches } = await settings();
    await model.setConflictPrompt("   ");
    expect(gitOf(patches()).conflicts.prompt).toBeNull();
    await model.setConflictPrompt("  keep both  ");
    expect(gitOf(patches()).conflicts.prompt).toBe("  keep both  ");
    await model.setCommitMessage("day_end", "  Notes of {date} ");
    expect(gitOf(patches()).messages.day_end).toBe("Notes of {date}");
    await model.setCommitMessage("day_end", " ");
    expect(gitOf(patches()).messages.day_end).toBeNull();
    expect(gitOf(patches()).conflicts.prompt).toBe("  keep both  ");
  });

  it("shows the conflict agent switch on when agents exist and nothing is stored", async () => {
    const { model } = await settings({ git: { ...repo(), agents: [{ id: "claude", name: "Claude" }] } });
    expect(model.gitConflictAgentOn).toBe(true);
    await model.patchConflicts({ enabled: false });
    expect(model.gitConflictAgentOn).toBe(false);
  });

  it("keeps the remote form open with the backend's refusal", async () => {
    const { model } = await settings({ git: repo() });
    model.openRemoteForm({ kind: "add" });
    expect(await model.addRemote(" origin ", "  ")).toBe(false);
    expect(model.gitOp.error).toBe("a remote needs a URL");
    expect(model.remoteForm).toEqual({ kind: "add" });
    expect(await model.addRemote(" origin ", " git@example.com:me/notes.git ")).toBe(true);
    expect(model.remoteForm).toBeNull();
    expect(model.git!.repo!.remotes).toEqual([{ name: "origin", url: "git@example.com:me/notes.git" }]);
  });
});

describe("agent and template forms", () => {
  it.each([
    ["blanks only", "   ", { command: "", args: [] }],
    ["runs of white space", "  npx  -y\\tagent ", { command: "npx", args: ["-y", "agent"] }],
    ["no quoting", 'run "a b"', { command: "run", args: ['"a', 'b"'] }],
  ])("splits a command line of %s", (_name, text, want) => {
    expect(splitCommandLine(text.replace("\\t", "\t"))).toEqual(want);
  });

  it("keeps environment lines that hold =, cut at the first one", () => {
    expect(parseEnvLines(" A=1 \n=empty name\nno equals\nB=x=y\r\n")).toEqual([["A", "1"], ["", "empty name"], ["B", "x=y"]]);
  });

  it("adds an agent and a template with new ids, sending the whole list", async () => {
    const { model, patches } = await settings();
    await model.addAgent({ name: " Mine ", command: "mine --acp", env: "K=V" });
    const agents = (patches().at(-1) as { agents: unknown[] }).agents;
    expect(agents).toEqual([{ id: expect.stringMatching(/^agent-[0-9a-f-]{36}$/), name: "Mine", command: "mine", args: ["--acp"], env: [["K", "V"]] }]);
    await model.addTemplate({ name: " Notes ", description: "", agent_id: "x", cwd: "/tmp", instructions: "  " });
    const templates = (patches().at(-1) as { agent_templates: { instructions: string; enabled: boolean }[] }).agent_templates;
    expect(templates[0]!.instructions).toMatch(/^Write meeting notes/);
    expect(templates[0]!.enabled).toBe(true);
  });
});
