// The deferred group: loaded after the first paint. The settings dialog, its pages, the add-model
// dialog, the agents, templates and MCP pages, the language picker, the first-run setup, the update
// and git banners, and the agent stream and composer with the Markdown libraries only they need;
// elements it defines upgrade when it arrives.

import "../styles/settings.css";
import { QvAgentComposer } from "../components/agents/agent_composer";
import { QvAgentStream } from "../components/agents/agent_stream";
import { QvGitBanner, QvUpdateBanner } from "../components/banners/banners";
import { QvFirstRun } from "../components/first_run/first_run";
import { QvMcpConnect, QvSettingsAgents, QvSettingsMcp, QvSettingsTemplates } from "../components/settings/agents";
import { QvAddModelDialog } from "../components/settings/add_model_dialog";
import { QvSettingsFlags } from "../components/settings/flags";
import { QvSegmented, QvSettingsGeneral } from "../components/settings/general";
import { QvLanguageSelect } from "../components/settings/language_select";
import { QvSettingsRecording } from "../components/settings/recording";
import { QvSettingsView } from "../components/settings/settings_view";
import { QvSettingsStorage } from "../components/settings/storage";
import { QvSettingsTranscription } from "../components/settings/transcription";

export const DEFERRED_GROUP = "deferred";

export const DEFERRED_ELEMENTS: Readonly<Record<string, CustomElementConstructor>> = {
  "qv-segmented": QvSegmented,
  "qv-language-select": QvLanguageSelect,
  "qv-settings-general": QvSettingsGeneral,
  "qv-settings-storage": QvSettingsStorage,
  "qv-settings-recording": QvSettingsRecording,
  "qv-settings-transcription": QvSettingsTranscription,
  "qv-settings-flags": QvSettingsFlags,
  "qv-settings-agents": QvSettingsAgents,
  "qv-settings-templates": QvSettingsTemplates,
  "qv-settings-mcp": QvSettingsMcp,
  "qv-mcp-connect": QvMcpConnect,
  "qv-add-model-dialog": QvAddModelDialog,
  "qv-settings-view": QvSettingsView,
  "qv-first-run": QvFirstRun,
  "qv-update-banner": QvUpdateBanner,
  "qv-git-banner": QvGitBanner,
  "qv-agent-stream": QvAgentStream,
  "qv-agent-composer": QvAgentComposer,
};

for (const [name, ctor] of Object.entries(DEFERRED_ELEMENTS)) {
  if (!customElements.get(name)) customElements.define(name, ctor);
}
