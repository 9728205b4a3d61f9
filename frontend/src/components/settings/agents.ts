// The agents, templates and MCP pages of the settings dialog, and the MCP connect guide.

import { copyText, openExternalUrl } from "../../backend/shell_helpers";
import type { AgentDef, AgentEntry, AgentTemplate, CatalogEntry, Requirement } from "../../backend/types";
import { DEFAULT_MCP_PORT, docsUrl } from "../../core/helpers";
import { escapeAttr, escapeHtml } from "../../core/markup";
import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import { confirmDialog } from "../../widgets/confirm_dialog";
import type { QvSelect } from "../../widgets/select";
import { agentMark } from "../agents/agent_composer";
import { button, checkedOf, fieldOf, settingsField, settingsGroup, toggle } from "./blocks";
import { clientGuides, parseArgs, type Snippet } from "./mcp_snippets";
import type { SettingsAgentsViewModel, SettingsMcpViewModel, SettingsTemplatesViewModel } from "./view_models";

const COPIED_MS = 1200;

/** Shows "Copied" on the button for a moment after its text went to the clipboard. */
async function copyWithFeedback(btn: HTMLElement, text: string): Promise<void> {
  await copyText(text);
  const host = btn.closest("qv-button") ?? btn;
  const label = host.getAttribute("label");
  host.setAttribute("label", translate("mcp.copied"));
  host.classList.add("is-copied");
  setTimeout(() => {
    host.setAttribute("label", label ?? translate("mcp.copy"));
    host.classList.remove("is-copied");
  }, COPIED_MS);
}

/** A small modal form placed inside the settings dialog. */
abstract class FormHost<VM> extends ViewElement<VM> {
  protected form(): HTMLDialogElement | null {
    return this.querySelector("dialog.qv-set-form");
  }

  protected openForm(title: string, body: string, submit: string): HTMLDialogElement {
    this.closeForm();
    const dialog = document.createElement("dialog");
    dialog.className = "qv-set-form qv-dialog";
    dialog.setAttribute("aria-label", title);
    dialog.innerHTML =
      `<form method="dialog" class="qv-set-form-body"><header class="qv-dialog-head"><h3 class="qv-set-head">${escapeHtml(title)}</h3>` +
      `<qv-dialog-close label="${escapeAttr(translate("dialog.close"))}" data-act="form-cancel"></qv-dialog-close></header>` +
      `<div class="qv-set-form-fields">${body}</div><footer class="qv-dialog-footer">` +
      button("secondary", translate("confirm.cancel"), 'data-act="form-cancel"') +
      `<qv-button variant="primary" label="${escapeAttr(submit)}" type="submit" data-act="form-submit"></qv-button></footer></form>`;
    dialog.addEventListener("click", (e) => {
      if (e.target === dialog || (e.target as Element).closest('[data-act="form-cancel"]')) {
        e.stopPropagation();
        this.closeForm();
      }
    });
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      e.stopPropagation();
      this.closeForm();
    });
    dialog.addEventListener("submit", (e) => {
      e.preventDefault();
      this.submitForm(dialog);
      this.closeForm();
    });
    this.append(dialog);
    dialog.showModal?.();
    dialog.querySelector<HTMLElement>('[data-form="name"]')?.focus();
    return dialog;
  }

  protected abstract submitForm(dialog: HTMLDialogElement): void;

  closeForm(): void {
    const f = this.form();
    if (!f) return;
    if (f.open) f.close();
    f.remove();
  }

  dialogClosed(): void {
    this.closeForm();
  }

  /** Answers the add, edit and delete buttons of the page's list ("add-<kind>" …); false for other acts. */
  protected async listAct<T extends { id: string }>(
    act: string | undefined,
    kind: string,
    item: T | null,
    list: { showForm(item: T | null): void; deleteMessage(item: T): string; remove(id: string): Promise<void> },
  ): Promise<boolean> {
    switch (act) {
      case `add-${kind}`:
        list.showForm(null);
        return true;
      case `edit-${kind}`:
        if (item) list.showForm(item);
        return true;
      case `delete-${kind}`:
        if (item && (await confirmDialog({ message: list.deleteMessage(item) }))) {
          await list.remove(item.id).catch((err) => console.error("set_config failed", err));
        }
        return true;
      default:
        return false;
    }
  }

  protected value(dialog: HTMLElement, name: string): string {
    const el = dialog.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[data-form="${name}"]`);
    return (el as { value?: string } | null)?.value ?? "";
  }
}

const textInput = (name: string, label: string, value: string, placeholder = "", extra = "") =>
  `<input class="qv-field" type="text" data-form="${name}" aria-label="${escapeAttr(label)}" value="${escapeAttr(value)}"` +
  ` placeholder="${escapeAttr(placeholder)}" spellcheck="false"${extra}>`;

const textArea = (name: string, label: string, value: string, rows: number, placeholder = "") =>
  `<textarea class="qv-field qv-set-textarea" data-form="${name}" rows="${rows}" aria-label="${escapeAttr(label)}"` +
  ` placeholder="${escapeAttr(placeholder)}" spellcheck="false">${escapeHtml(value)}</textarea>`;

const badge = (tone: string, text: string) =>
  `<span class="qv-badge qv-badge--${tone}"><span class="qv-badge-dot"></span>${escapeHtml(text)}</span>`;

export function requirementText(r: Requirement, name: string, nodeVersion: string | null): string {
  switch (r.kind) {
    case "install_agent":
      return translate("settings.agents.req.installAgent", { name });
    case "install_node":
      return r.need ? translate("settings.agents.req.installNodeVersion", { need: r.need }) : translate("settings.agents.req.installNode");
    case "upgrade_node":
      return translate("settings.agents.req.upgradeNode", { need: r.need, have: r.have });
    case "install_npx":
      return translate("settings.agents.req.installNpx", { have: nodeVersion ?? "" });
    case "sign_in":
      return translate("settings.agents.req.signIn", { name });
    default:
      return "";
  }
}

const mark = (a: { id: string; name: string; logo: string | null }) => `<span class="qv-agent-mark">${agentMark(a)}</span>`;

export class QvSettingsAgents extends FormHost<SettingsAgentsViewModel> {
  static override viewModelKey = "SettingsAgentsViewModel";
  private wired = false;
  private editing: string | null = null;

  observe(): void {
    const vm = this.viewModel;
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => void this.onClick(e));
    }
    this.react(() => vm.section === "agents", (shown) => shown && void vm.loadCatalog());
    this.auto(() => this.renderPage());
    this.on(vm.loaded, () => this.closeForm());
  }

  private renderPage(): void {
    const vm = this.viewModel;
    const catalog = vm.catalog;
    const custom = vm.cfg?.agents ?? [];
    let body = "";
    if (vm.catalogOp.busy && !catalog) body += `<p class="qv-set-hint">${escapeHtml(translate("settings.agents.loading"))}</p>`;
    for (const e of catalog?.entries ?? []) body += this.catalogCard(e, catalog!.node_version);
    for (const a of custom) body += this.customCard(a);
    body +=
      `<div class="qv-set-actions">${button("secondary", translate("settings.agents.addAgent"), 'data-act="add-agent"')}</div>` +
      `<p class="qv-set-hint">${escapeHtml(translate("settings.agents.hint"))}</p>`;
    const form = this.form();
    form?.remove();
    this.innerHTML = `<section class="qv-settings-section">${settingsGroup({ body })}</section>`;
    if (form) this.append(form);
  }

  private catalogCard(e: CatalogEntry, nodeVersion: string | null): string {
    const version = e.version ?? "";
    const level = e.readiness.level;
    const state =
      level === "ready"
        ? badge("success", translate("settings.agents.ready", { version }))
        : level === "needs_setup"
          ? badge("caution", translate("settings.agents.needsSetup", { version }))
          : badge("danger", translate("settings.agents.notInstalled"));
    const reqs = e.readiness.requirements.map((r) => `<li>${escapeHtml(requirementText(r, e.name, nodeVersion))}</li>`).join("");
    return (
      `<div class="qv-agent-card" data-agent="${escapeAttr(e.id)}"><div class="qv-agent-card-head">${mark(e)}` +
      `<div class="qv-agent-card-text"><span class="qv-set-item-name">${escapeHtml(e.name)}</span>` +
      `<code class="qv-agent-cmd">${escapeHtml([e.command, ...e.args].join(" "))}</code></div>${state}</div>` +
      (reqs ? `<ul class="qv-agent-reqs">${reqs}</ul>` : "") +
      `<div class="qv-agent-card-foot">${button("ghost", translate("settings.agents.setupGuide"), `data-act="guide" data-agent-id="${escapeAttr(e.id)}"`, { small: true })}</div></div>`
    );
  }

  private customCard(a: AgentDef): string {
    const name = a.name || a.command;
    return (
      `<div class="qv-agent-card" data-agent="${escapeAttr(a.id)}"><div class="qv-agent-card-head">` +
      `<span class="qv-agent-mark">${escapeHtml([...(a.name || "?")][0]!)}</span>` +
      `<div class="qv-agent-card-text"><span class="qv-set-item-name">${escapeHtml(name)}</span>` +
      `<code class="qv-agent-cmd">${escapeHtml([a.command, ...a.args].join(" "))}</code></div>` +
      `${badge("neutral", translate("settings.agents.custom"))}</div><div class="qv-agent-card-foot">` +
      button("ghost", translate("settings.agents.edit"), `data-act="edit-agent" data-agent-id="${escapeAttr(a.id)}"`, { small: true }) +
      button("danger", translate("settings.agents.delete"), `data-act="delete-agent" data-agent-id="${escapeAttr(a.id)}"`, { small: true }) +
      "</div></div>"
    );
  }

  private showForm(agent: AgentDef | null): void {
    this.editing = agent?.id ?? null;
    const t = translate;
    const body =
      settingsField({ label: t("settings.agents.name"), control: textInput("name", t("settings.agents.name"), agent?.name ?? "") }) +
      settingsField({
        label: t("settings.agents.command"),
        control: textInput("command", t("settings.agents.command"), agent ? [agent.command, ...agent.args].join(" ") : "", "npx -y my-acp-agent"),
      }) +
      settingsField({
        label: t("settings.agents.env"),
        control: textArea("env", t("settings.agents.env"), (agent?.env ?? []).map(([k, v]) => `${k}=${v}`).join("\n"), 3, "KEY=value"),
      }) +
      `<p class="qv-set-hint">${escapeHtml(t("settings.agents.hint"))}</p>`;
    this.openForm(t(agent ? "settings.agents.editTitle" : "settings.agents.addTitle"), body, t(agent ? "settings.agents.save" : "settings.agents.addAgent"));
  }

  protected submitForm(dialog: HTMLDialogElement): void {
    const form = { name: this.value(dialog, "name"), command: this.value(dialog, "command"), env: this.value(dialog, "env") };
    const done = this.editing ? this.viewModel.updateAgent(this.editing, form) : this.viewModel.addAgent(form);
    done.catch((e) => console.error("set_config failed", e));
  }

  private async onClick(e: Event): Promise<void> {
    const el = (e.target as Element).closest<HTMLElement>("[data-act]");
    if (!el || el.closest("dialog.qv-set-form")) return;
    const vm = this.viewModel;
    const id = el.dataset.agentId ?? "";
    const agent = (vm.cfg?.agents ?? []).find((a) => a.id === id) ?? null;
    const listed = await this.listAct(el.dataset.act, "agent", agent, {
      showForm: (a) => this.showForm(a),
      deleteMessage: (a) => translate("settings.agents.deleteConfirm", { name: a.name || a.command }),
      remove: (agentId) => vm.removeAgent(agentId),
    });
    if (!listed && el.dataset.act === "guide") vm.openGuide(docsUrl(`agent-${id}`));
  }
}

export class QvSettingsTemplates extends FormHost<SettingsTemplatesViewModel> {
  static override viewModelKey = "SettingsTemplatesViewModel";
  private wired = false;
  private editing: string | null = null;

  observe(): void {
    const vm = this.viewModel;
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => void this.onClick(e));
      this.addEventListener("change", (e) => this.onChange(e));
    }
    this.react(() => vm.section === "templates", (shown) => shown && void vm.reloadAgents());
    this.auto(() => this.renderPage());
    this.on(vm.loaded, () => this.closeForm());
  }

  private agentName(id: string): { name: string; agent: AgentEntry | null } {
    const agent = this.viewModel.agents.find((a) => a.id === id) ?? null;
    return { name: agent?.name ?? id, agent };
  }

  private renderPage(): void {
    const templates = this.viewModel.templates;
    void this.viewModel.agents;
    const add = (variant: string) => button(variant, translate("settings.templates.add"), 'data-act="add-template"');
    let body: string;
    if (templates.length === 0) {
      body =
        `<div class="qv-set-empty"><div class="qv-hero-glyph" aria-hidden="true">✳</div>` +
        `<div class="qv-set-item-name">${escapeHtml(translate("settings.templates.emptyTitle"))}</div>` +
        `<p class="qv-set-hint">${escapeHtml(translate("settings.templates.emptyHint"))}</p>${add("primary")}</div>`;
    } else {
      body =
        templates.map((t) => this.card(t)).join("") +
        `<div class="qv-set-actions">${add("secondary")}</div>` +
        `<p class="qv-set-hint">${escapeHtml(translate("settings.templates.hint"))}</p>`;
    }
    const form = this.form();
    form?.remove();
    this.innerHTML = `<section class="qv-settings-section">${settingsGroup({ body })}</section>`;
    if (form) this.append(form);
  }

  private card(t: AgentTemplate): string {
    const { name, agent } = this.agentName(t.agent_id);
    const dir = t.cwd || translate("agents.dialog.noDirectory");
    return (
      `<div class="qv-agent-card" data-template="${escapeAttr(t.id)}"><div class="qv-agent-card-head">` +
      toggle(`template-on:${t.id}`, t.enabled, t.name) +
      `<div class="qv-agent-card-text"><span class="qv-set-item-name">${escapeHtml(t.name)}</span>` +
      (t.description ? `<span class="qv-set-hint">${escapeHtml(t.description)}</span>` : "") +
      `<span class="qv-set-hint qv-template-meta">${agent ? mark(agent) : ""}<span>${escapeHtml(name)}</span>` +
      `<span aria-hidden="true">·</span><span class="qv-template-dir" title="${escapeAttr(dir)}">${escapeHtml(dir)}</span></span></div></div>` +
      `<div class="qv-agent-card-foot">` +
      button("ghost", translate("settings.agents.edit"), `data-act="edit-template" data-template-id="${escapeAttr(t.id)}"`, { small: true }) +
      button("danger", translate("settings.agents.delete"), `data-act="delete-template" data-template-id="${escapeAttr(t.id)}"`, { small: true }) +
      "</div></div>"
    );
  }

  private showForm(t: AgentTemplate | null): void {
    this.editing = t?.id ?? null;
    const tr = translate;
    const agents = this.viewModel.agents;
    const noDir = tr("agents.dialog.noDirectory");
    const body =
      settingsField({ label: tr("settings.templates.name"), control: textInput("name", tr("settings.templates.name"), t?.name ?? "") }) +
      settingsField({
        label: tr("settings.templates.description"),
        control: textInput("description", tr("settings.templates.description"), t?.description ?? "", tr("settings.templates.descriptionPlaceholder")),
      }) +
      settingsField({
        label: tr("settings.templates.agent"),
        control: `<qv-select class="qv-flex-1" data-form="agent" aria-label="${escapeAttr(tr("settings.templates.agent"))}"></qv-select>`,
      }) +
      settingsField({
        label: tr("settings.templates.directory"),
        control:
          textInput("cwd", tr("settings.templates.directory"), t?.cwd ?? "", noDir, " readonly") +
          button("secondary", tr("agents.dialog.choose"), 'data-act="form-choose-dir"'),
      }) +
      settingsField({ label: tr("settings.templates.instructions"), control: textArea("instructions", tr("settings.templates.instructions"), t?.instructions ?? "", 4) });
    const dialog = this.openForm(tr(t ? "settings.templates.editTitle" : "settings.templates.addTitle"), body, tr(t ? "settings.agents.save" : "settings.templates.add"));
    const select = dialog.querySelector<QvSelect>('[data-form="agent"]');
    if (select) {
      select.options = agents.map((a) => ({ value: a.id, label: a.name }));
      select.value = t?.agent_id ?? agents[0]?.id ?? "";
    }
    dialog.addEventListener("click", (e) => {
      if (!(e.target as Element).closest('[data-act="form-choose-dir"]')) return;
      void this.viewModel.pickDirectory().then((dir) => {
        const field = dialog.querySelector<HTMLInputElement>('[data-form="cwd"]');
        if (dir && field) field.value = dir;
      });
    });
  }

  protected submitForm(dialog: HTMLDialogElement): void {
    const select = dialog.querySelector<QvSelect>('[data-form="agent"]');
    const form = {
      name: this.value(dialog, "name"),
      description: this.value(dialog, "description"),
      agent_id: select?.value ?? "",
      cwd: this.value(dialog, "cwd"),
      instructions: this.value(dialog, "instructions"),
    };
    const vm = this.viewModel;
    const done = this.editing ? vm.updateTemplate(this.editing, form) : vm.addTemplate(form);
    done.catch((e) => console.error("set_config failed", e));
  }

  private onChange(e: Event): void {
    const f = fieldOf(e);
    if (!f?.field.startsWith("template-on:")) return;
    this.viewModel.setTemplateEnabled(f.field.slice("template-on:".length), checkedOf(f.el)).catch((err) => console.error("set_config failed", err));
  }

  private async onClick(e: Event): Promise<void> {
    const el = (e.target as Element).closest<HTMLElement>("[data-act]");
    if (!el || el.closest("dialog.qv-set-form")) return;
    const vm = this.viewModel;
    const t = vm.templates.find((x) => x.id === el.dataset.templateId) ?? null;
    await this.listAct(el.dataset.act, "template", t, {
      showForm: (x) => this.showForm(x),
      deleteMessage: (x) => translate("settings.templates.deleteConfirm", { name: x.name || x.description }),
      remove: (templateId) => vm.removeTemplate(templateId),
    });
  }
}

export class QvSettingsMcp extends ViewElement<SettingsMcpViewModel> {
  static override viewModelKey = "SettingsMcpViewModel";
  private wired = false;

  observe(): void {
    const vm = this.viewModel;
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => {
        const el = (e.target as Element).closest<HTMLElement>('[data-act="copy-address"]');
        if (el) void copyWithFeedback(el, this.viewModel.mcpUrl);
      });
      this.addEventListener("change", (e) => this.onPort(e));
    }
    this.render();
    this.on(vm.loaded, () => this.render());
  }

  private render(): void {
    const vm = this.viewModel;
    const { command, args } = vm.mcpCommand;
    const port = vm.cfg?.mcp_port ?? DEFAULT_MCP_PORT;
    this.innerHTML =
      '<section class="qv-settings-section">' +
      settingsGroup({
        intro: escapeHtml(translate("mcp.intro")),
        body:
          settingsField({
            label: translate("mcp.serverAddress"),
            control: `<code class="qv-mcp-url" data-field="mcp-url">${escapeHtml(vm.mcpUrl)}</code>` +
              button("secondary", translate("mcp.copy"), 'data-act="copy-address"', { small: true }),
          }) +
          settingsField({
            label: translate("settings.mcp.port"),
            control: `<input class="qv-field qv-field--narrow" type="number" min="1024" max="65535" step="1" data-field="mcp-port"` +
              ` aria-label="${escapeAttr(translate("settings.mcp.port"))}" value="${port}">`,
            hint: escapeHtml(translate("settings.mcp.portHint")),
          }),
      }) +
      settingsGroup({
        title: escapeHtml(translate("mcp.title")),
        body: `<qv-mcp-connect url="${escapeAttr(vm.mcpUrl)}" command="${escapeAttr(command)}" args="${escapeAttr(JSON.stringify(args))}"></qv-mcp-connect>`,
      }) +
      "</section>";
  }

  private onPort(e: Event): void {
    const input = (e.target as Element).closest?.<HTMLInputElement>('[data-field="mcp-port"]');
    if (!input) return;
    const text = input.value.trim();
    const port = Number(text);
    if (!/^\d+$/.test(text) || port < 1024 || port > 65535) return;
    const vm = this.viewModel;
    const done = vm.applyPatch({ mcp_port: port });
    const url = vm.mcpUrl;
    const shown = this.querySelector('[data-field="mcp-url"]');
    if (shown) shown.textContent = url;
    this.querySelector("qv-mcp-connect")?.setAttribute("url", url);
    done.catch((err) => console.error("set_config failed", err));
  }
}

export class QvMcpConnect extends HTMLElement {
  static observedAttributes = ["url", "command", "args"];
  private chosen = 0;
  private wired = false;

  connectedCallback(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("click", (e) => this.onClick(e));
    }
    this.render();
  }

  attributeChangedCallback(_name: string, before: string | null, after: string | null): void {
    // An unchanged value draws nothing: a redraw between a press and its release loses the click.
    if (this.isConnected && before !== after) this.render();
  }

  private guides() {
    return clientGuides(this.getAttribute("url") ?? "", this.getAttribute("command") ?? "", parseArgs(this.getAttribute("args")), translate);
  }

  private render(): void {
    const guides = this.guides();
    const pills = guides
      .map(
        (g, i) =>
          `<button type="button" class="qv-mcp-pill${i === this.chosen ? " is-active" : ""}" data-act="pick-client" data-client="${i}"` +
          ` aria-pressed="${i === this.chosen}">${escapeHtml(g.name)}</button>`,
      )
      .join("");
    this.innerHTML = `<div class="qv-mcp-pills" role="group">${pills}</div><div class="qv-mcp-panel" data-field="panel"></div>`;
    this.renderPanel();
  }

  private renderPanel(): void {
    const panel = this.querySelector('[data-field="panel"]');
    const g = this.guides()[this.chosen];
    if (!panel || !g) return;
    for (const p of this.querySelectorAll<HTMLElement>(".qv-mcp-pill")) {
      const on = p.dataset.client === String(this.chosen);
      p.classList.toggle("is-active", on);
      p.setAttribute("aria-pressed", String(on));
    }
    panel.innerHTML =
      `<div class="qv-set-item-name">${escapeHtml(g.name)}</div><p class="qv-set-hint">${escapeHtml(g.steps)}</p>` +
      snippetHtml(g.local, "local") +
      (g.caveat ? `<p class="qv-set-hint">${escapeHtml(g.caveat)}</p>` : "") +
      (g.http ? `<p class="qv-set-hint">${escapeHtml(translate("mcp.guide.overHttp"))}</p>${snippetHtml(g.http, "http")}` : "") +
      button("ghost", translate("mcp.guide.fullGuide"), `data-act="full-guide" data-slug="${escapeAttr(g.slug)}"`, { small: true });
  }

  private onClick(e: Event): void {
    const el = (e.target as Element).closest<HTMLElement>("[data-act]");
    if (!el) return;
    const g = this.guides()[this.chosen];
    switch (el.dataset.act) {
      case "pick-client":
        this.chosen = Number(el.dataset.client);
        this.renderPanel();
        break;
      case "copy-snippet": {
        const snippet = el.dataset.snippet === "http" ? g?.http : g?.local;
        if (snippet) void copyWithFeedback(el, snippet.text);
        break;
      }
      case "full-guide":
        void openExternalUrl(docsUrl(el.dataset.slug ?? ""));
        break;
      default:
        break;
    }
  }
}

function snippetHtml(s: Snippet, which: string): string {
  return (
    `<div class="qv-snippet" data-snippet-lang="${s.lang}" data-which="${which}"><div class="qv-snippet-head"><span class="qv-snippet-lang">${s.lang}</span>` +
    button("secondary", translate("mcp.copy"), `data-act="copy-snippet" data-snippet="${which}"`, { small: true }) +
    `</div><pre class="qv-snippet-text">${escapeHtml(s.text)}</pre></div>`
  );
}
