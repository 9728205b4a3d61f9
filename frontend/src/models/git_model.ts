// The transcripts folder's repository as the backend last described it, the latest git-sync pass,
// and which failure the user dismissed. The git banner and the storage settings read it.

import { action, computed, makeObservable, observable, runInAction } from "mobx";
import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import type { GitLogEntry, GitOverview, PushProblem } from "../backend/types";
import { escapeHtml } from "../core/markup";
import { translate } from "../i18n/format";

export const GIT_FAILURE_KINDS: readonly GitLogEntry["kind"][] = ["push_failed", "commit_failed"];

/** Two reports with the same key are the same problem. */
export function gitProblemKey(entry: GitLogEntry): string {
  const failures = entry.push_failures.map((f) => `${f.remote}:${f.problem}`).join(",");
  return `${entry.kind}|${failures}|${entry.kind === "commit_failed" ? entry.detail ?? "" : ""}`;
}

export const GIT_PROBLEM_KEYS: Readonly<Record<PushProblem, string>> = {
  diverged: "git.problem.diverged",
  conflict: "git.problem.conflict",
  needs_you: "git.problem.needsYou",
  stash_conflict: "git.problem.stashConflict",
  busy: "git.problem.busy",
  auth: "git.problem.auth",
  not_found: "git.problem.notFound",
  network: "git.problem.network",
  timeout: "git.problem.timeout",
  other: "git.problem.other",
};

export function gitProblemText(failure: { remote: string; problem: PushProblem }): string {
  return translate(GIT_PROBLEM_KEYS[failure.problem] ?? GIT_PROBLEM_KEYS.other, { remote: failure.remote });
}

// Only git's own commands are marked: the texts also say "git could not push", which is no command.
const GIT_COMMAND = /\bgit (?:stash pop|(?:pull|push|fetch|rebase|merge|stash|status|commit|remote|init|log|checkout|switch|add|reset|clone|config|branch|diff)(?: --[a-z][a-z-]*)*)/g;

/** The text escaped, with every git command phrase in it ("git pull --rebase") as code. */
export function markGitCommands(text: string): string {
  return escapeHtml(text).replace(GIT_COMMAND, (cmd) => `<code class="qv-git-cmd">${cmd}</code>`);
}

export class GitModel {
  static inject = ["Backend", "BackendEvents"] as const;

  info: GitOverview | null = null;
  pendingLast: GitLogEntry | null = null;
  dismissedKey: string | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly events: BackendEvents,
  ) {
    makeObservable(this, {
      info: observable.ref,
      pendingLast: observable.ref,
      dismissedKey: observable,
      last: computed,
      problem: computed,
      setInfo: action,
      setLast: action,
      dismiss: action,
    });
  }

  subscribe(): Promise<unknown> {
    return this.events.onGitChanged((entry) => this.setLast(entry));
  }

  start(): void {
    void this.load();
  }

  async load(): Promise<void> {
    let overview: GitOverview;
    try {
      overview = await this.backend.gitInfo();
    } catch (e) {
      console.error("git_info failed", e);
      return;
    }
    runInAction(() => {
      this.info = this.pendingLast ? { ...overview, last: this.pendingLast } : overview;
      this.pendingLast = null;
    });
  }

  setInfo(overview: GitOverview): void {
    this.info = overview;
  }

  setLast(entry: GitLogEntry): void {
    if (this.info) {
      this.info = { ...this.info, last: entry };
      this.pendingLast = null;
    } else {
      this.pendingLast = entry;
    }
    if (!GIT_FAILURE_KINDS.includes(entry.kind)) this.dismissedKey = null;
  }

  get last(): GitLogEntry | null {
    return this.info?.last ?? this.pendingLast;
  }

  get problem(): GitLogEntry | null {
    const last = this.last;
    if (!last || !GIT_FAILURE_KINDS.includes(last.kind) || gitProblemKey(last) === this.dismissedKey) return null;
    return last;
  }

  dismiss(): void {
    const last = this.last;
    if (last) this.dismissedKey = gitProblemKey(last);
  }
}
