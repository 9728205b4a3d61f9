// The latest git-sync pass and its dismissal, and the problem texts shared with the storage page.

import { describe, expect, it } from "vitest";
import type { GitLogEntry } from "../src/backend/types";
import { gitStatusHint } from "../src/components/settings/storage";
import { gitProblemKey, gitProblemText, markGitCommands, type GitModel } from "../src/models/git_model";
import { settle, startApp } from "./app_fixture";

export function pass(kind: GitLogEntry["kind"], extra: Partial<GitLogEntry> = {}): GitLogEntry {
  return {
    at: "2025-03-03T10:00:00+01:00", kind, days: [], branch: "main", pushed: [], pulled: [], push_failures: [],
    detail: null, resolved_by: null, ...extra,
  };
}

const pushFailed = (remote: string, problem: "auth" | "network" = "auth") =>
  pass("push_failed", { push_failures: [{ remote, problem, detail: `fatal: ${problem}` }] });

describe("problem keys", () => {
  it.each([
    ["same remote and problem", pushFailed("origin"), pushFailed("origin"), true],
    ["another remote", pushFailed("origin"), pushFailed("backup"), false],
    ["another problem", pushFailed("origin"), pushFailed("origin", "network"), false],
    ["another commit detail", pass("commit_failed", { detail: "hook a" }), pass("commit_failed", { detail: "hook b" }), false],
    ["a push detail does not count", { ...pushFailed("origin"), detail: "x" }, { ...pushFailed("origin"), detail: "y" }, true],
  ])("%s", (_name, a, b, same) => {
    expect(gitProblemKey(a) === gitProblemKey(b)).toBe(same);
  });

  it("fills the remote into the problem text", () => {
    expect(gitProblemText({ remote: "origin", problem: "network" })).toBe("Quorvel could not reach origin.");
  });
});

describe("marking git commands", () => {
  it.each([
    ["git stash pop", "run git stash pop in a terminal", "run <code class=\"qv-git-cmd\">git stash pop</code> in a terminal"],
    ["options", "run git pull --rebase in a terminal", "run <code class=\"qv-git-cmd\">git pull --rebase</code> in a terminal"],
    ["no command", "git could not push to origin.", "git could not push to origin."],
    ["markup stays text", "<b>git push</b> & co", "&lt;b&gt;<code class=\"qv-git-cmd\">git push</code>&lt;/b&gt; &amp; co"],
    ["a word ending in git", "legit push", "legit push"],
  ])("%s", (_name, text, html) => {
    expect(markGitCommands(text)).toBe(html);
  });
});

describe("the storage page's report of the last pass", () => {
  const resolved = (summary: string) =>
    pass("pushed", {
      days: ["2025-03-02"], pulled: ["origin"], pushed: ["origin"],
      resolved_by: { remote: "origin", agent: "Claude <Code>", agent_id: "claude", summary },
    });
  it.each([
    ["an agent merged, with its summary", resolved("Kept both agendas."),
      "origin had conflicting commits, and Claude &lt;Code&gt; merged them. Kept both agendas. Pushed to origin."],
    ["an agent merged, without a summary", resolved(""),
      "origin had conflicting commits, and Claude &lt;Code&gt; merged them. Pushed to origin."],
    ["pulled without conflicts", pass("pushed", { days: ["2025-03-02"], pulled: ["origin"] }), "Pulled new commits from origin first."],
  ])("%s", (_name, last, sentences) => {
    const hint = gitStatusHint("On main.", last);
    expect(hint).toContain(sentences);
    expect(hint).not.toContain("[object Object]");
  });

  it.each([
    [3, "On main. 3 commits are not pushed yet."],
    [1, "On main. 1 commit is not pushed yet."],
    [0, "On main."],
    [null, "On main."],
  ])("counts %s commits not pushed", (unpushed, text) => {
    expect(gitStatusHint("On main.", null, unpushed)).toBe(text);
  });
});

describe("GitModel", () => {
  it("carries a report that arrived before the overview into it", async () => {
    const { fake, get } = await startApp({ git: { repo: { root: "~/q", branch: "main", main_branch: "main", remotes: [], top_level: "/home/user/q", enclosing: false, sync_on: true, unpushed: 0 } } }, { onboarding: false });
    const model = get<GitModel>("GitModel");
    model.setInfo(null as never);
    const release = fake.hold("git_info");
    const loading = model.load();
    fake.emit("git:changed", pushFailed("origin"));
    await settle();
    expect(model.info).toBeNull();
    expect(model.problem?.kind).toBe("push_failed");
    release();
    await loading;
    expect(model.info!.last).toEqual(pushFailed("origin"));
    expect(model.pendingLast).toBeNull();
  });

  it("keeps a dismissed problem hidden until a good pass or another problem", async () => {
    const { fake, get } = await startApp({}, { onboarding: false });
    const model = get<GitModel>("GitModel");
    const seen = async (entry: GitLogEntry) => {
      fake.emit("git:changed", entry);
      await settle();
      return model.problem !== null;
    };
    expect(await seen(pushFailed("origin"))).toBe(true);
    model.dismiss();
    expect(model.problem).toBeNull();
    expect(await seen(pushFailed("origin"))).toBe(false);
    expect(await seen(pushFailed("backup"))).toBe(true);
    model.dismiss();
    expect(await seen(pass("wrong_branch"))).toBe(false);
    expect(await seen(pushFailed("backup"))).toBe(true);
  });
});
