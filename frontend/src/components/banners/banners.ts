// The two banners: an update on offer (bottom right, with its notes and progress) and a git-sync
// pass that failed to commit or push (above the transcript).

import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import { gitProblemText, markGitCommands } from "../../models/git_model";
import type { QvProgressBar, QvReleaseNotes } from "../../widgets/display";
import type { GitBannerViewModel, UpdateBannerViewModel } from "../settings/view_models";

const small = (variant: string, key: string, act: string, cls = "") =>
  `<qv-button variant="${variant}" size="small"${cls ? ` class="${cls}"` : ""} label="${escapeAttr(translate(key))}" data-act="${act}"></qv-button>`;

export class QvUpdateBanner extends ViewElement<UpdateBannerViewModel> {
  static override viewModelKey = "UpdateBannerViewModel";
  private wired = false;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => {
        const vm = this.viewModel;
        switch ((e.target as Element).closest("[data-act]")?.getAttribute("data-act")) {
          case "update-install":
            void vm.install();
            break;
          case "update-restart":
            void vm.restart().catch((err) => console.error("restart failed", err));
            break;
          case "update-dismiss":
            vm.dismiss();
            break;
          case "update-history":
            void vm.openHistory();
            break;
        }
      });
    }
    const vm = this.viewModel;
    this.reactTo(
      () => [vm.stage, vm.version, vm.notes, vm.installFailed] as const,
      () => this.render(),
    );
    this.own(
      vm.onProgress((p) => {
        const bar = this.querySelector<QvProgressBar>("qv-progress-bar");
        if (bar && p.total > 0) bar.fraction = p.downloaded / p.total;
      }),
    );
  }

  private render(): void {
    const vm = this.viewModel;
    const stage = vm.stage;
    this.hidden = stage === "hidden";
    if (stage === "hidden") {
      this.innerHTML = "";
      return;
    }
    const history = small("ghost", "update.action.history", "update-history", "qv-update-history");
    let body = "";
    if (stage === "downloading") {
      body = `<p class="qv-update-title">${escapeHtml(translate("update.downloading"))}</p><qv-progress-bar></qv-progress-bar>`;
    } else if (stage === "ready") {
      body =
        `<p class="qv-update-title">${escapeHtml(translate("update.ready"))}</p>` +
        `<p class="qv-set-hint">${escapeHtml(translate("update.readyHint"))}</p>` +
        `<div class="qv-update-actions">${small("primary", "update.action.restart", "update-restart")}${small("ghost", "update.action.later", "update-dismiss")}${history}</div>`;
    } else {
      body =
        `<p class="qv-update-title">${escapeHtml(translate("update.available", { version: vm.version }))}</p>` +
        (vm.notes.length > 0 ? `<qv-release-notes class="qv-update-notes"></qv-release-notes>` : "") +
        (vm.installFailed ? `<p class="qv-set-hint qv-set-hint--danger">${escapeHtml(translate("update.failed"))}</p>` : "") +
        `<div class="qv-update-actions">${small("primary", "update.action.install", "update-install")}${small("ghost", "update.action.later", "update-dismiss")}${history}</div>`;
    }
    this.innerHTML = `<div class="qv-update-card" role="status">${body}</div>`;
    const notes = this.querySelector<QvReleaseNotes>("qv-release-notes");
    if (notes) notes.items = vm.notes;
  }
}

export class QvGitBanner extends ViewElement<GitBannerViewModel> {
  static override viewModelKey = "GitBannerViewModel";
  private wired = false;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => {
        const act = (e.target as Element).closest("[data-act]")?.getAttribute("data-act");
        if (act === "open") this.viewModel.openStorageSettings();
        else if (act === "dismiss") this.viewModel.dismiss();
      });
    }
    this.react(
      () => this.viewModel.problem,
      () => this.render(),
    );
  }

  private render(): void {
    const p = this.viewModel.problem;
    this.hidden = p === null;
    if (!p) {
      this.innerHTML = "";
      return;
    }
    let title: string;
    let sentences: string[];
    let details: string[];
    if (p.kind === "push_failed") {
      title = translate("git.banner.pushTitle");
      sentences = [...p.push_failures.map(gitProblemText), translate("git.retry")];
      details = p.push_failures.map((f) => f.detail).filter((d) => d);
    } else {
      title = translate("git.banner.commitTitle");
      sentences = [translate("git.banner.commitBody", { root: this.viewModel.repoRoot })];
      details = p.detail ? [p.detail] : [];
    }
    this.innerHTML =
      `<div class="qv-git-banner" role="alert"><div class="qv-git-banner-text">` +
      `<strong>${escapeHtml(title)}</strong><p>${markGitCommands(sentences.join(" "))}</p>` +
      (details.length > 0 ? `<code class="qv-git-detail">${escapeHtml(details.join("\n"))}</code>` : "") +
      `</div><div class="qv-git-banner-actions">${small("secondary", "git.banner.open", "open")}${small("ghost", "git.banner.dismiss", "dismiss")}</div></div>`;
  }
}
