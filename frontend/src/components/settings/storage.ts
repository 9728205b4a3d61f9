// The storage page: the transcripts folder and its move, and git sync of that folder. Its view
// model is SettingsModel itself, which holds the remote form's state and sends every change.

import type { GitLogEntry, GitOverview, GitSettings } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { formatDate, formatDateTime, translate, translatePlural } from "../../i18n/format";
import { gitProblemText, markGitCommands } from "../../models/git_model";
import type { CommitMessageKey, SettingsModel } from "../../models/settings_model";
import { confirmDialog } from "../../widgets/confirm_dialog";
import type { QvSelect } from "../../widgets/select";
import {
  button, checkedOf, fieldContent, fieldOf, hintLine, itemRow, radioList, radioRow, settingsField, settingsGroup, switchField, toggle,
} from "./blocks";

export const COMMIT_MESSAGE_ROWS: readonly [CommitMessageKey, string][] = [
  ["day_end", "settings.git.messageDayEnd"],
  ["meeting_ended", "settings.git.messageMeetingEnded"],
  ["meeting_changed", "settings.git.messageMeetingChanged"],
  ["meeting_deleted", "settings.git.messageMeetingDeleted"],
  ["transcript_trimmed", "settings.git.messageTranscriptTrimmed"],
];

const code = (text: string) => `<code class="qv-set-value qv-set-code">${escapeHtml(text)}</code>`;

/** The repository line's hint: where HEAD is, what is not pushed yet, what the last pass did and what went wrong. */
export function gitStatusHint(sentence: string, last: GitLogEntry | null, unpushed: number | null = null): string {
  if (unpushed) sentence = `${sentence} ${translatePlural("settings.git.unpushed", unpushed)}`;
  if (!last) return escapeHtml(sentence);
  const when = formatDateTime(last.at);
  const days = last.days.map((d) => formatDate(`${d}T00:00:00`, { day: "numeric", month: "short" })).join(", ");
  const report: string[] = [sentence];
  if (last.days.length > 0) report.push(translate("settings.git.lastCommitted", { when, days }));
  if (last.resolved_by) {
    const { remote, agent, summary } = last.resolved_by;
    report.push(translate("settings.git.lastResolved", { remote, agent }));
    if (summary.trim()) report.push(summary.trim());
  } else if (last.pulled.length > 0) {
    report.push(translate("settings.git.lastPulled", { remotes: last.pulled.join(", ") }));
  }
  if (last.pushed.length > 0) {
    const remotes = last.pushed.join(", ");
    report.push(
      last.days.length > 0
        ? translate("settings.git.lastPushed", { remotes })
        : translate("settings.git.lastPushedLater", { remotes, when }),
    );
  }
  const problems: string[] = [];
  const details: string[] = [];
  if (last.kind === "push_failed") {
    if (last.days.length === 0) problems.push(translate("settings.git.lastPushFailedAt", { when }));
    for (const f of last.push_failures) {
      problems.push(gitProblemText(f));
      if (f.detail) details.push(f.detail);
    }
    problems.push(translate("git.retry"));
  } else if (last.kind === "commit_failed") {
    problems.push(translate("settings.git.lastCommitFailed", { when }));
    if (last.detail) details.push(last.detail);
  } else if (last.kind === "wrong_branch") {
    problems.push(
      last.branch
        ? translate("settings.git.lastWrongBranch", { when, branch: last.branch })
        : translate("settings.git.lastDetached", { when }),
    );
  }
  let out = markGitCommands(report.join(" "));
  if (problems.length > 0) out += ` <span class="qv-set-hint--danger">${markGitCommands(problems.join(" "))}</span>`;
  if (details.length > 0) out += `<code class="qv-git-detail">${escapeHtml(details.join("\n"))}</code>`;
  return out;
}

export class QvSettingsStorage extends ViewElement<SettingsModel> {
  static override viewModelKey = "SettingsStorageViewModel";
  private wired = false;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => this.onClick(e));
      this.addEventListener("change", (e) => this.onChange(e));
      this.addEventListener("keydown", (e) => this.onKey(e));
    }
    this.renderFrame();
    this.on(this.viewModel.loaded, () => this.renderFrame());
    const m = this.viewModel;
    this.reactTo(
      () => [m.storage, m.moveOp.busy, m.moveOp.error] as const,
      () => this.renderFolder(),
    );
    this.reactTo(
      () => [m.git, m.cfg?.git, m.gitOp.busy, m.gitOp.error, m.remoteForm, m.gitCommitState, m.gitConflictAgentOn, m.storage] as const,
      () => this.renderGit(),
    );
  }

  private renderFrame(): void {
    this.innerHTML =
      `<section class="qv-settings-section" id="sec-storage">` +
      `<div class="qv-set-group"><div class="qv-set-field" data-field="storage-row"></div></div>` +
      `<div class="qv-set-stack" id="sec-git"></div></section>`;
    this.renderFolder();
    this.renderGit();
  }

  private renderFolder(): void {
    const row = this.querySelector('[data-field="storage-row"]');
    if (!row) return;
    const m = this.viewModel;
    const moving = m.moveOp.busy;
    const error = m.moveOp.error;
    row.innerHTML = fieldContent({
      label: translate("settings.general.transcripts"),
      control:
        `<qv-text-field class="qv-flex-1" data-field="transcripts-dir" readonly value="${escapeAttr(m.storage?.display ?? "")}"` +
        ` aria-label="${escapeAttr(translate("settings.general.transcripts"))}"></qv-text-field>` +
        button("secondary", translate(moving ? "settings.general.transcriptsMoving" : "settings.general.transcriptsMove"), 'data-act="storage-move"', {
          disabled: moving,
        }),
    }) +
      (error
        ? hintLine(`${translate("settings.general.transcriptsMoveFailed")} ${error}`, true)
        : `<p class="qv-set-hint">${translate("settings.general.transcriptsHint")}</p>`);
  }

  private renderGit(): void {
    const host = this.querySelector<HTMLElement>("#sec-git");
    if (!host) return;
    const m = this.viewModel;
    const overview = m.git;
    const git = m.cfg?.git;
    const typedName = host.querySelector<HTMLInputElement>("input[data-git-remote-name]")?.value;
    const typedUrl = host.querySelector<HTMLInputElement>("input[data-git-remote-url]")?.value;
    if (!overview || !git) {
      host.innerHTML = "";
      return;
    }
    host.innerHTML = this.gitMarkup(overview, git);
    if (m.remoteForm) {
      const name = host.querySelector<HTMLInputElement>("input[data-git-remote-name]");
      const url = host.querySelector<HTMLInputElement>("input[data-git-remote-url]");
      if (name && typedName !== undefined) name.value = typedName;
      if (url && typedUrl !== undefined) url.value = typedUrl;
    }
  }

  private gitMarkup(overview: GitOverview, git: GitSettings): string {
    const m = this.viewModel;
    const busy = m.gitOp.busy;
    const errorLine = m.gitOp.error ? hintLine(m.gitOp.error, true) : "";
    const repo = overview.repo;
    if (!repo) {
      return settingsGroup({
        title: translate("settings.git.title"),
        intro: translate("settings.git.noRepo", { folder: escapeHtml(m.storage?.display ?? "") }),
        body:
          `<div class="qv-set-actions">` +
          button("secondary", translate(busy ? "settings.git.initBusy" : "settings.git.init"), 'data-act="git-init"', { disabled: busy }) +
          `</div>` +
          errorLine,
      });
    }
    if (repo.enclosing && !repo.sync_on) {
      // The folder only lies inside this repository: nothing goes there unless the user says so.
      return settingsGroup({
        title: translate("settings.git.title"),
        intro: translate("settings.git.enclosing", { root: code(repo.root) }),
        body:
          `<div class="qv-set-actions">` +
          button("secondary", translate("settings.git.enclosingUse"), 'data-act="git-use-enclosing"', { disabled: busy }) +
          button("secondary", translate(busy ? "settings.git.initBusy" : "settings.git.enclosingInit"), 'data-act="git-init"', { disabled: busy }) +
          `</div>` +
          errorLine,
      });
    }
    const sentence = repo.branch ? translate("settings.git.onBranch", { branch: repo.branch }) : translate("settings.git.detached");
    const groups: string[] = [];
    groups.push(
      settingsGroup({
        title: translate("settings.git.title"),
        intro: translate("settings.git.intro"),
        body:
          settingsField({
            label: translate("settings.git.repository"),
            control: code(repo.root),
            hint: gitStatusHint(sentence, overview.last, repo.unpushed),
          }) +
          (repo.enclosing
            ? `<div class="qv-set-actions"><p class="qv-set-hint qv-flex-1">${translate("settings.git.enclosingChosen")}</p>` +
              button("ghost", translate("settings.git.enclosingStop"), 'data-act="git-stop-enclosing"', { small: true, disabled: busy }) +
              `</div>`
            : ""),
      }),
    );
    const commit = m.gitCommitState;
    groups.push(
      settingsGroup({
        title: translate("settings.git.commitTitle"),
        intro: translate("settings.git.commitIntro"),
        body: radioList(
          translate("settings.git.commitTitle"),
          radioRow("data-git-commit", "off", commit === "off", translate("settings.git.commitOff"), translate("settings.git.commitOffHint")) +
            radioRow("data-git-commit", "day_end", commit === "day_end", translate("settings.git.commitDayEnd"), translate("settings.git.commitDayEndHint")) +
            radioRow("data-git-commit", "spans", commit === "spans", translate("settings.git.commitSpans"), translate("settings.git.commitSpansHint")) +
            radioRow("data-git-commit", "both", commit === "both", translate("settings.git.commitBoth")),
        ),
      }),
    );
    const branches = git.branches.kind;
    groups.push(
      settingsGroup({
        title: translate("settings.git.branchTitle"),
        intro: translate("settings.git.branchIntro"),
        body:
          radioList(
            translate("settings.git.branchTitle"),
            radioRow(
              "data-git-branches", "main", branches === "main",
              translate("settings.git.branchMain", { name: repo.main_branch ?? "main" }), translate("settings.git.branchMainHint"),
            ) +
              radioRow("data-git-branches", "any", branches === "any", translate("settings.git.branchAny")) +
              radioRow("data-git-branches", "specific", branches === "specific", translate("settings.git.branchSpecific")),
          ) +
          (branches === "specific"
            ? settingsField({
                label: translate("settings.git.branchName"),
                control:
                  `<qv-text-field class="qv-flex-1" data-field="git-branch-name" spellcheck="false" value="${escapeAttr(git.branches.name ?? "")}"` +
                  ` aria-label="${escapeAttr(translate("settings.git.branchName"))}"></qv-text-field>`,
              })
            : ""),
      }),
    );
    groups.push(this.remotesGroup(repo.remotes, busy, errorLine));
    const push = git.push.kind;
    const selected = push === "selected" ? git.push.remotes ?? [] : [];
    const names = repo.remotes.map((r) => r.name);
    groups.push(
      settingsGroup({
        title: translate("settings.git.pushTitle"),
        intro: translate("settings.git.pushIntro"),
        body:
          radioList(
            translate("settings.git.pushTitle"),
            radioRow("data-git-push", "off", push === "off", translate("settings.git.pushOff"), translate("settings.git.pushOffHint")) +
              radioRow("data-git-push", "all", push === "all", translate("settings.git.pushAll"), names.length > 0 ? names.join(", ") : translate("settings.git.noRemotes")) +
              radioRow("data-git-push", "selected", push === "selected", translate("settings.git.pushSelected")),
          ) +
          (push === "selected" && names.length > 0
            ? `<div class="qv-set-list">` +
              names.map((n) => switchField(code(n), toggle(`git-remote:${n}`, selected.includes(n), n))).join("") +
              `</div>`
            : ""),
      }),
    );
    groups.push(this.conflictsGroup(overview, git));
    groups.push(
      settingsGroup({
        title: translate("settings.git.messagesTitle"),
        intro: markGitCommands(translate("settings.git.messagesIntro")),
        body: COMMIT_MESSAGE_ROWS.map(([key, label]) =>
          settingsField({
            label: translate(label),
            control:
              `<qv-text-field class="qv-flex-1" data-field="git-msg:${key}" spellcheck="false" value="${escapeAttr(git.messages[key] ?? "")}"` +
              ` placeholder="${escapeAttr(overview.defaults.messages[key] ?? "")}" aria-label="${escapeAttr(translate(label))}"></qv-text-field>`,
          }),
        ).join(""),
      }),
    );
    return groups.join("");
  }

  private remotesGroup(remotes: { name: string; url: string }[], busy: boolean, errorLine: string): string {
    const form = this.viewModel.remoteForm;
    const adding = form?.kind === "add";
    const cancel = button("ghost", translate("confirm.cancel"), 'data-act="git-remote-cancel"', { small: true });
    const urlField = (value: string, placeholder: string) =>
      `<qv-text-field class="qv-flex-1" data-git-remote-url spellcheck="false" value="${escapeAttr(value)}"` +
      `${placeholder ? ` placeholder="${escapeAttr(placeholder)}"` : ""} aria-label="${escapeAttr(translate("settings.git.remoteUrl"))}"></qv-text-field>`;
    const rows = remotes.map((r) =>
      form?.kind === "edit" && form.name === r.name
        ? `<div class="qv-set-item qv-set-item-form"><code class="qv-set-code qv-set-remote-name">${escapeHtml(r.name)}</code>` +
          urlField(r.url, "") +
          button("primary", translate("settings.git.remoteSave"), 'data-act="git-remote-save"', { small: true, disabled: busy }) +
          cancel +
          `</div>`
        : itemRow(
            code(r.name),
            escapeHtml(r.url),
            `<div class="qv-set-actions">` +
              button("ghost", translate("settings.agents.edit"), `data-act="git-remote-edit" data-remote="${escapeAttr(r.name)}"`, { small: true, disabled: busy }) +
              button("danger", translate("settings.agents.delete"), `data-act="git-remote-remove" data-remote="${escapeAttr(r.name)}"`, { small: true, disabled: busy }) +
              `</div>`,
          ),
    );
    if (adding) {
      rows.push(
        `<div class="qv-set-item qv-set-item-form">` +
          `<qv-text-field class="qv-w-narrow" data-git-remote-name spellcheck="false" placeholder="${escapeAttr(translate("settings.git.remoteNamePlaceholder"))}"` +
          ` aria-label="${escapeAttr(translate("settings.git.remoteName"))}"></qv-text-field>` +
          urlField("", translate("settings.git.remoteUrlPlaceholder")) +
          button("primary", translate("settings.git.remoteAdd"), 'data-act="git-remote-save"', { small: true, disabled: busy }) +
          cancel +
          `</div>`,
      );
    }
    return settingsGroup({
      title: translate("settings.git.remotesTitle"),
      action: adding ? "" : button("secondary", translate("settings.git.remoteAddOpen"), 'data-act="git-remote-add"', { small: true, disabled: busy }),
      body:
        (rows.length > 0 ? `<div class="qv-set-list">${rows.join("")}</div>` : `<p class="qv-set-hint">${translate("settings.git.noRemotes")}</p>`) +
        errorLine,
    });
  }

  private conflictsGroup(overview: GitOverview, git: GitSettings): string {
    if (overview.agents.length === 0) {
      return settingsGroup({ title: translate("settings.git.conflictsTitle"), intro: translate("settings.git.conflictsNoAgent") });
    }
    const on = this.viewModel.gitConflictAgentOn;
    let body = switchField(translate("settings.git.conflictsOn"), toggle("git-conflicts-on", on, translate("settings.git.conflictsOn")));
    if (on) {
      const agentId = git.conflicts.agent_id ?? null;
      const auto = overview.agents.find((a) => a.id === overview.auto_agent)?.name ?? "";
      const option = (value: string, label: string, selected: boolean) =>
        `<option value="${escapeAttr(value)}"${selected ? " selected" : ""}>${escapeHtml(label)}</option>`;
      body +=
        settingsField({
          label: translate("settings.git.conflictsAgent"),
          control:
            `<qv-select class="qv-flex-1" data-field="git-conflict-agent" aria-label="${escapeAttr(translate("settings.git.conflictsAgent"))}">` +
            option("", translate("settings.git.conflictsAgentAuto", { name: auto }), agentId === null) +
            overview.agents.map((a) => option(a.id, a.name, a.id === agentId)).join("") +
            `</qv-select>`,
        }) +
        settingsField({
          label: translate("settings.git.conflictsPrompt"),
          control:
            `<textarea class="qv-field qv-flex-1 qv-git-prompt" rows="6" spellcheck="false" data-field="git-conflict-prompt"` +
            ` placeholder="${escapeAttr(overview.defaults.conflict_prompt)}" aria-label="${escapeAttr(translate("settings.git.conflictsPrompt"))}">` +
            `${escapeHtml(git.conflicts.prompt ?? "")}</textarea>`,
          hint: translate("settings.git.conflictsPromptHint"),
        });
    }
    return settingsGroup({ title: translate("settings.git.conflictsTitle"), intro: translate("settings.git.conflictsIntro"), body });
  }

  private async moveFlow(): Promise<void> {
    const m = this.viewModel;
    const from = m.storage?.display;
    if (!from) return;
    const to = await m.pickDirectory();
    if (!to) return;
    const ok = await confirmDialog({
      message: translate("settings.general.transcriptsMoveConfirm", { from, to }),
      confirmLabel: translate("settings.general.transcriptsMoveAction"),
    });
    if (ok) await m.moveStorage(to);
  }

  private async submitRemote(): Promise<void> {
    const m = this.viewModel;
    const form = m.remoteForm;
    const url = this.querySelector<HTMLInputElement>("input[data-git-remote-url]")?.value ?? "";
    if (form?.kind === "add") {
      const name = this.querySelector<HTMLInputElement>("input[data-git-remote-name]")?.value ?? "";
      await m.addRemote(name, url);
    } else if (form?.kind === "edit") {
      await m.setRemoteUrl(form.name, url);
    }
  }

  private onClick(e: MouseEvent): void {
    const t = e.target as Element;
    const m = this.viewModel;
    const actEl = t.closest<HTMLElement>("[data-act]");
    const act = actEl?.getAttribute("data-act");
    const remote = actEl?.getAttribute("data-remote") ?? "";
    const radio = t.closest<HTMLElement>("[data-git-commit],[data-git-branches],[data-git-push]");
    if (radio && m.cfg) {
      const v = (a: string) => radio.getAttribute(a);
      if (v("data-git-commit")) void m.setGitCommitState(v("data-git-commit") as never).catch(logFail);
      else if (v("data-git-branches")) void m.setGitBranches(v("data-git-branches") as never).catch(logFail);
      else if (v("data-git-push")) void m.setGitPush(v("data-git-push") as never).catch(logFail);
      return;
    }
    switch (act) {
      case "storage-move":
        void this.moveFlow();
        break;
      case "git-init":
        void m.initGit();
        break;
      case "git-use-enclosing":
      case "git-stop-enclosing":
        void m.useEnclosingRepo(act === "git-use-enclosing").catch(logFail);
        break;
      case "git-remote-add":
        m.openRemoteForm({ kind: "add" });
        this.querySelector<HTMLInputElement>("input[data-git-remote-name]")?.focus();
        break;
      case "git-remote-edit": {
        m.openRemoteForm({ kind: "edit", name: remote });
        const url = this.querySelector<HTMLInputElement>("input[data-git-remote-url]");
        url?.focus();
        url?.select();
        break;
      }
      case "git-remote-remove":
        void confirmDialog({
          message: translate("settings.git.remoteRemoveConfirm", { name: remote }),
          confirmLabel: translate("settings.git.remoteRemove"),
        }).then((ok) => (ok ? m.removeRemote(remote) : false));
        break;
      case "git-remote-save":
        void this.submitRemote();
        break;
      case "git-remote-cancel":
        m.closeRemoteForm();
        break;
    }
  }

  private onKey(e: KeyboardEvent): void {
    const t = e.target as Element;
    if (!t.closest(".qv-set-item-form")) return;
    if (e.key === "Enter") {
      e.preventDefault();
      void this.submitRemote();
    } else if (e.key === "Escape") {
      // Escape leaves the form, not the dialog.
      e.preventDefault();
      e.stopPropagation();
      this.viewModel.closeRemoteForm();
    }
  }

  private onChange(e: Event): void {
    const f = fieldOf(e);
    const m = this.viewModel;
    if (!f || !m.cfg) return;
    const text = (f.el as HTMLInputElement).value ?? "";
    if (f.field === "git-branch-name") void m.setGitBranchName(text).catch(logFail);
    else if (f.field.startsWith("git-remote:")) void m.setGitPushRemote(f.field.slice("git-remote:".length), checkedOf(f.el)).catch(logFail);
    else if (f.field === "git-conflicts-on") void m.patchConflicts({ enabled: checkedOf(f.el) }).catch(logFail);
    else if (f.field === "git-conflict-agent") {
      const value = (f.el as unknown as QvSelect).value;
      void m.patchConflicts({ agent_id: value === "" ? null : value }).catch(logFail);
    } else if (f.field === "git-conflict-prompt") void m.setConflictPrompt(text).catch(logFail);
    else if (f.field.startsWith("git-msg:")) void m.setCommitMessage(f.field.slice("git-msg:".length) as CommitMessageKey, text).catch(logFail);
  }
}

const logFail = (e: unknown) => console.error("set_config failed", e);
