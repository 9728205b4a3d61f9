// qv-agent-composer: the message box under the agent stream. It edits the message as rich text
// and sends Markdown; picks the agent and working folder of a new session; sends, queues or
// resumes; and stops or force-quits a running agent.

import { copyText } from "../../backend/shell_helpers";
import type { AgentEntry } from "../../backend/types";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { iconSvg } from "../../elements/icons";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import type { SessionView } from "../../models/agents_model";
import { confirmDialog } from "../../widgets/confirm_dialog";
import { logoSvg } from "../../widgets/logos";
import {
  popoverHtml, popoverItemHtml, popoverLabelHtml, popoverSeparatorHtml, type PopoverItem,
} from "../../widgets/popover_markup";
import { htmlToMarkdown, inlineMarkdownToHtml, markdownToEditableHtml, parseListLine } from "./markdown";
import type { AgentComposerViewModel } from "./agent_view_models";
import { lastPathComponent } from "./stream_items";

/** An agent's mark: its built-in logo, else the first character of its name. */
export function agentMark(agent: Pick<AgentEntry, "id" | "name" | "logo">): string {
  const logo = logoSvg(agent.id);
  if (logo) return logo;
  return escapeHtml(agent.logo || [...agent.name][0] || "?");
}


type Menu = "agents" | "recent" | "session";

export class QvAgentComposer extends ViewElement<AgentComposerViewModel> {
  static override viewModelKey = "AgentComposerViewModel";

  openMenu: Menu | null = null;
  private built = false;

  constructor() {
    super();
    this.addEventListener("click", (e) => void this.onClick(e));
    this.addEventListener("keydown", (e) => this.onKeyDown(e));
    this.addEventListener("input", (e) => this.onInput(e as InputEvent));
    this.addEventListener("paste", (e) => this.onPaste(e));
  }

  private get area(): HTMLElement | null {
    return this.querySelector<HTMLElement>('[data-field="draft"]');
  }

  observe(): void {
    if (!this.built) {
      this.built = true;
      this.innerHTML =
        '<div class="qv-composer"><div class="qv-composer-box">' +
        '<div class="qv-composer-area" data-field="draft" contenteditable="true" role="textbox" aria-multiline="true"></div>' +
        '<div class="qv-composer-row"><div class="qv-composer-chips" data-field="chips"></div>' +
        '<div class="qv-composer-action" data-field="action"></div></div></div>' +
        '<div class="qv-composer-hint" data-field="hint"></div></div>';
    }
    const vm = this.viewModel;
    // Each part is drawn again only when what it shows changes, not on every event of the session.
    this.reactTo(
      () => [vm.session?.sessionId, vm.session?.agentId, vm.session?.cwd, vm.agent, vm.draftCwd, vm.availableAgents, vm.recentCwds] as const,
      () => this.renderChips(),
    );
    this.reactTo(() => [vm.session === null, vm.session?.status, vm.session?.canResume] as const, () => this.renderHint());
    this.reactTo(
      () => [vm.session === null, vm.session?.status, vm.cancelRequested, vm.draftAgent, vm.draftCwd] as const,
      () => this.renderAction(),
    );
    this.react(() => vm.agent !== null, (hasAgent) => {
      const area = this.area;
      if (!area) return;
      const text = translate(hasAgent ? "composer.placeholder" : "composer.placeholderNoAgent");
      area.dataset.placeholder = text;
      area.setAttribute("aria-label", text);
    });
    this.on(vm.queueRestored, (prompts) => this.restoreQueue(prompts));
    this.own(() => this.closeMenu());
  }

  /** The draft as Markdown, trimmed. */
  get draft(): string {
    return htmlToMarkdown(this.area?.innerHTML ?? "").trim();
  }

  set draft(markdown: string) {
    const area = this.area;
    if (!area) return;
    area.innerHTML = markdown === "" ? "" : markdownToEditableHtml(markdown);
    this.renderAction();
  }

  private restoreQueue(prompts: string[]): void {
    const current = this.draft;
    const restored = prompts.join("\n\n");
    this.draft = current ? `${current}\n\n${restored}` : restored;
  }

  // ---- chips, menus, hint and action ----

  private renderChips(): void {
    const chips = this.querySelector('[data-field="chips"]');
    if (!chips) return;
    const vm = this.viewModel;
    const session = vm.session;
    const agent = vm.agent;
    let html = "";
    if (!agent && !session) {
      html = this.actionChip("configure-agents", translate("composer.configureAgents"));
    } else if (session) {
      html = `<span class="qv-chip qv-chip--locked qv-composer-agent">${agent ? `<span class="qv-chip-logo">${agentMark(agent)}</span>` : ""}` +
        `<span class="qv-chip-label">${escapeHtml(agent?.name ?? session.agentId ?? "")}</span></span>`;
      if (session.cwd) html += this.dirChip(session.cwd, "session");
    } else {
      html =
        `<button type="button" class="qv-chip qv-composer-agent" data-act="menu-agents" aria-haspopup="menu" aria-expanded="false"` +
        ` title="${escapeAttr(agent!.name)}"><span class="qv-chip-logo">${agentMark(agent!)}</span>` +
        `<span class="qv-chip-label">${escapeHtml(agent!.name)}</span></button>`;
      html += vm.draftCwd
        ? this.dirChip(vm.draftCwd, "recent")
        : this.actionChip("choose-dir", translate("composer.chooseDirectory"), "folder");
    }
    this.closeMenu();
    chips.innerHTML = html;
  }

  /** A chip that acts at once; chips keep their text's contrast on the composer's card. */
  private actionChip(act: string, label: string, icon = ""): string {
    return (
      `<button type="button" class="qv-chip qv-composer-act" data-act="${act}" title="${escapeAttr(label)}">` +
      `${icon ? iconSvg(icon, "qv-chip-ico") : ""}<span class="qv-chip-label">${escapeHtml(label)}</span></button>`
    );
  }

  private dirChip(path: string, menu: Menu): string {
    return (
      `<button type="button" class="qv-chip qv-composer-dir" data-act="menu-${menu}" aria-haspopup="menu" aria-expanded="false"` +
      ` title="${escapeAttr(path)}">${iconSvg("folder", "qv-chip-ico")}<span class="qv-chip-label">${escapeHtml(lastPathComponent(path))}</span></button>`
    );
  }

  private menuHtml(menu: Menu): string {
    const vm = this.viewModel;
    const items: string[] = [];
    if (menu === "agents") {
      items.push(popoverLabelHtml(translate("composer.agentsLabel")));
      for (const a of vm.availableAgents) {
        items.push(popoverItemHtml({
          label: a.name, iconSvg: agentMark(a), checked: a.id === vm.draftAgentId,
          attrs: { "data-act": "pick-agent", "data-agent": a.id, role: "menuitemradio" },
        }));
      }
      items.push(popoverSeparatorHtml());
      items.push(popoverItemHtml({ label: translate("composer.configureAgents"), attrs: { "data-act": "configure-agents", role: "menuitem" } }));
    } else if (menu === "recent") {
      items.push(popoverLabelHtml(translate("composer.recentLabel")));
      for (const dir of vm.recentCwds) {
        const item: PopoverItem = {
          label: lastPathComponent(dir), checked: dir === vm.draftCwd, attrs: { "data-act": "pick-dir", "data-dir": dir, title: dir, role: "menuitemradio" },
        };
        items.push(popoverItemHtml(item));
      }
      items.push(popoverSeparatorHtml());
      items.push(popoverItemHtml({ label: translate("composer.chooseDirectory"), iconName: "folder", attrs: { "data-act": "choose-dir", role: "menuitem" } }));
    } else {
      items.push(popoverItemHtml({ label: translate("composer.reveal"), attrs: { "data-act": "reveal-dir", role: "menuitem" } }));
      items.push(popoverItemHtml({ label: translate("composer.copyPath"), attrs: { "data-act": "copy-path", role: "menuitem" } }));
    }
    return popoverHtml(items.join(""), "qv-composer-menu");
  }

  private toggleMenu(menu: Menu, trigger: HTMLElement): void {
    const was = this.openMenu;
    this.closeMenu();
    if (was === menu) return;
    const holder = document.createElement("div");
    holder.className = "qv-composer-menu-holder";
    holder.setAttribute("role", "menu");
    holder.innerHTML = this.menuHtml(menu);
    trigger.after(holder);
    trigger.setAttribute("aria-expanded", "true");
    this.openMenu = menu;
    document.addEventListener("pointerdown", this.outside, true);
    document.addEventListener("keydown", this.escape, true);
  }

  private readonly outside = (e: Event) => {
    const chips = this.querySelector('[data-field="chips"]');
    if (chips && !chips.contains(e.target as Node)) this.closeMenu();
  };

  private readonly escape = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    this.closeMenu();
  };

  private closeMenu(): void {
    document.removeEventListener("pointerdown", this.outside, true);
    document.removeEventListener("keydown", this.escape, true);
    this.querySelector(".qv-composer-menu-holder")?.remove();
    this.querySelector('[aria-expanded="true"]')?.setAttribute("aria-expanded", "false");
    this.openMenu = null;
  }

  private renderHint(): void {
    const hint = this.querySelector<HTMLElement>('[data-field="hint"]');
    if (!hint) return;
    const s = this.viewModel.session;
    const key = !s ? "composer.contextHint" : s.status === "dead" && s.canResume ? "composer.resumeHint" : null;
    hint.hidden = key === null;
    hint.textContent = key ? translate(key) : "";
  }

  private get running(): boolean {
    const status = this.viewModel.session?.status;
    return status === "running" || status === "starting";
  }

  /** Why sending is not possible now, or null. */
  private blocker(): string | null {
    const vm = this.viewModel;
    if (!vm.session) {
      if (!vm.draftAgent) return "composer.needAgent";
      if (!vm.draftCwd) return "composer.needDirectory";
    }
    return this.draft === "" ? "composer.needDraft" : null;
  }

  private renderAction(): void {
    const slot = this.querySelector('[data-field="action"]');
    if (!slot || !this.hasViewModel) return;
    const vm = this.viewModel;
    if (this.running && this.draft === "") {
      const label = escapeAttr(translate(vm.cancelRequested ? "composer.forceStop" : "composer.stop"));
      slot.innerHTML = `<button type="button" class="qv-composer-send qv-composer-stop" data-act="stop" title="${label}" aria-label="${label}"><span class="qv-stop-square"></span></button>`;
      return;
    }
    const reason = this.blocker();
    const label = escapeAttr(translate(reason ?? (this.running ? "composer.queue" : "composer.send")));
    slot.innerHTML =
      `<span class="qv-composer-send-wrap" title="${label}"><button type="button" class="qv-composer-send" data-act="send"` +
      ` aria-label="${label}"${reason ? " disabled" : ""}>${iconSvg(this.running ? "queue" : "enter")}</button></span>`;
  }

  // ---- acting ----

  async submit(): Promise<void> {
    const text = this.draft;
    if (text === "") return;
    const vm = this.viewModel;
    switch (vm.submitKind) {
      case "start":
        if (!vm.draftAgent || !vm.draftCwd) return;
        if (await vm.startDraft(text)) this.draft = "";
        break;
      case "resume":
        if (await vm.resumeWith(text)) this.draft = "";
        break;
      default:
        try {
          await vm.prompt(text);
        } finally {
          this.draft = "";
        }
    }
  }

  private async stop(): Promise<void> {
    const vm = this.viewModel;
    if (!vm.cancelRequested) {
      vm.cancel();
      return;
    }
    const sure = await confirmDialog({
      message: translate("composer.forceStopConfirm"),
      confirmLabel: translate("composer.forceStopAction"),
    });
    if (sure) vm.forceStop();
  }

  private async onClick(e: Event): Promise<void> {
    const el = (e.target as Element).closest?.<HTMLElement>("[data-act]");
    if (!el || !this.hasViewModel) return;
    const vm = this.viewModel;
    const act = el.dataset.act;
    if (act === "menu-agents" || act === "menu-recent" || act === "menu-session") {
      this.toggleMenu(act.slice(5) as Menu, el);
      return;
    }
    if (el.closest(".qv-composer-menu-holder")) this.closeMenu();
    switch (act) {
      case "send":
        await this.submit();
        break;
      case "stop":
        await this.stop();
        break;
      case "configure-agents":
        vm.configureAgents();
        break;
      case "choose-dir":
        await vm.pickDirectory();
        break;
      case "pick-agent":
        vm.setDraftAgent(el.dataset.agent ?? "");
        break;
      case "pick-dir":
        vm.setDraftCwd(el.dataset.dir ?? "");
        break;
      case "reveal-dir":
        if (vm.session?.cwd) void vm.revealOutput(vm.session.cwd);
        break;
      case "copy-path":
        if (vm.session?.cwd) await copyText(vm.session.cwd);
        break;
      default:
        break;
    }
  }

  // ---- the editable area ----

  /** The line (a div, list item or paragraph directly holding text) the caret is in. */
  private caretLine(): HTMLElement | null {
    const area = this.area;
    const sel = document.getSelection();
    if (!area || !sel || sel.rangeCount === 0) return null;
    let node: Node | null = sel.anchorNode;
    while (node && node !== area) {
      if (node instanceof HTMLElement && ["DIV", "LI", "P"].includes(node.tagName)) return node;
      node = node.parentNode;
    }
    return null;
  }

  private caretToEnd(el: Node): void {
    const sel = document.getSelection();
    if (!sel) return;
    const range = document.createRange();
    range.selectNodeContents(el);
    range.collapse(false);
    sel.removeAllRanges();
    sel.addRange(range);
  }

  private onKeyDown(e: KeyboardEvent): void {
    const area = this.area;
    if (!area || !area.contains(e.target as Node) || e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    const line = this.caretLine();
    if (e.shiftKey) {
      const div = document.createElement("div");
      div.append(document.createElement("br"));
      const after = line?.tagName === "LI" ? line.closest("ul,ol") : line;
      if (after && area.contains(after)) after.after(div);
      else area.append(div);
      this.caretToEnd(div);
    } else if (line?.tagName === "LI") {
      const list = line.parentElement!;
      if ((line.textContent ?? "").trim() === "") {
        // An empty item ends the list; a plain line takes its place after it.
        const div = document.createElement("div");
        div.append(document.createElement("br"));
        list.after(div);
        line.remove();
        if (list.children.length === 0) list.remove();
        this.caretToEnd(div);
      } else {
        const li = document.createElement("li");
        li.append(document.createElement("br"));
        line.after(li);
        this.caretToEnd(li);
      }
    } else {
      void this.submit();
    }
    this.renderAction();
  }

  private onInput(e: InputEvent): void {
    const area = this.area;
    if (!area || !area.contains(e.target as Node)) return;
    const line = this.caretLine();
    if (line && line.tagName !== "LI") {
      const markdown = htmlToMarkdown(line.innerHTML);
      const item = line.closest("ul,ol") ? null : parseListLine(markdown);
      if (item) {
        const list = document.createElement(item.ordered ? "ol" : "ul");
        if (item.ordered && item.start !== 1) list.setAttribute("start", String(item.start));
        const li = document.createElement("li");
        li.innerHTML = item.content === "" ? "<br>" : inlineMarkdownToHtml(item.content);
        list.append(li);
        line.replaceWith(list);
        this.caretToEnd(li);
      } else {
        this.rebuildLine(line, markdown);
      }
    } else if (line) {
      this.rebuildLine(line, htmlToMarkdown(line.innerHTML).replace(/^(-|\d+\.) /, ""));
    }
    this.renderAction();
  }

  /** Rebuilds a line from its Markdown so that marks take effect as they are typed. */
  private rebuildLine(line: HTMLElement, markdown: string): void {
    // Plain text is the browser's to edit; a line is rebuilt only when it holds marks.
    if (!/[*_`]/.test(markdown) && !line.querySelector("strong,em,code,b,i")) return;
    // Blanks the markup would collapse (at the end, or in a row) stay where the caret expects them.
    const html = markdown === "" ? "<br>" : inlineMarkdownToHtml(markdown).replace(/ (?= |$)/g, "&nbsp;");
    if (line.innerHTML === html) return;
    line.innerHTML = html;
    this.caretToEnd(line);
  }

  private onPaste(e: ClipboardEvent): void {
    const area = this.area;
    if (!area || !area.contains(e.target as Node)) return;
    e.preventDefault();
    const text = e.clipboardData?.getData("text/plain") ?? "";
    const sel = document.getSelection();
    const holder = document.createElement("div");
    holder.innerHTML = markdownToEditableHtml(text);
    const fragment = document.createDocumentFragment();
    // One pasted line goes in as inline content; several as lines of their own.
    const nodes = holder.children.length === 1 && holder.firstElementChild!.tagName === "DIV"
      ? [...holder.firstElementChild!.childNodes]
      : [...holder.childNodes];
    for (const n of nodes) fragment.append(n);
    const last = fragment.lastChild;
    if (sel && sel.rangeCount > 0 && area.contains(sel.anchorNode)) {
      const range = sel.getRangeAt(0);
      range.deleteContents();
      range.insertNode(fragment);
    } else {
      area.append(fragment);
    }
    if (last) {
      const range = document.createRange();
      range.setStartAfter(last);
      range.collapse(true);
      sel?.removeAllRanges();
      sel?.addRange(range);
    }
    this.renderAction();
  }
}
