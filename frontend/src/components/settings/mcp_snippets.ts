// The set-up snippets that connect AI clients to the MCP server: the program's real command and
// arguments for clients that start it themselves, and the address for clients that connect.

import { DEFAULT_MCP_COMMAND, DEFAULT_MCP_URL } from "../../core/helpers";

export type SnippetLang = "shell" | "json" | "toml";

export interface Snippet {
  lang: SnippetLang;
  text: string;
}

export interface ClientGuide {
  name: string;
  slug: string;
  steps: string;
  local: Snippet;
  caveat: string | null;
  http: Snippet | null;
}

/** A word as a POSIX shell reads it back unchanged. */
export function shellQuote(word: string): string {
  if (/^[A-Za-z0-9_@%+=:,./~-]+$/.test(word)) return word;
  return `'${word.replace(/'/g, "'\\''")}'`;
}

export const commandLine = (command: string, args: readonly string[]) => [command, ...args].map(shellQuote).join(" ");

const wrap = (body: string) => `{\n  "mcpServers": {\n    "quorvel": {\n      ${body}\n    }\n  }\n}`;

export function jsonBody(command: string, args: readonly string[]): string {
  const cmd = `"command": ${JSON.stringify(command)}`;
  return wrap(args.length > 0 ? `${cmd},\n      "args": ${JSON.stringify(args)}` : cmd);
}

export function tomlBody(command: string, args: readonly string[]): string {
  return `[mcp_servers.quorvel]\ncommand = ${JSON.stringify(command)}` + (args.length > 0 ? `\nargs = ${JSON.stringify(args)}` : "");
}

/** The `args` attribute: a JSON array whose items are taken as texts; anything else gives none. */
export function parseArgs(text: string | null): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.map((a) => String(a)) : [];
  } catch {
    return [];
  }
}

export function clientGuides(url: string, command: string, args: readonly string[], t: (key: string) => string): ClientGuide[] {
  const address = url || DEFAULT_MCP_URL;
  const cmd = command || DEFAULT_MCP_COMMAND.command;
  const line = commandLine(cmd, args);
  const json: Snippet = { lang: "json", text: jsonBody(cmd, args) };
  return [
    {
      name: "Claude Code CLI", slug: "mcp-claude-code", steps: t("mcp.guide.runInTerminal"),
      local: { lang: "shell", text: `claude mcp add quorvel -- ${line}` }, caveat: t("mcp.guide.claudeCode.caveat"),
      http: { lang: "shell", text: `claude mcp add --transport http quorvel ${address}` },
    },
    {
      name: "Claude Desktop", slug: "mcp-claude-desktop", steps: t("mcp.guide.claudeDesktop.steps"),
      local: json, caveat: t("mcp.guide.claudeDesktop.caveat"), http: null,
    },
    {
      name: "Codex CLI", slug: "mcp-codex-cli", steps: t("mcp.guide.runInTerminal"),
      local: { lang: "shell", text: `codex mcp add quorvel -- ${line}` }, caveat: null,
      http: { lang: "shell", text: `codex mcp add quorvel --url ${address}` },
    },
    {
      name: "Codex IDE / Desktop", slug: "mcp-codex-ide", steps: t("mcp.guide.codexIde.steps"),
      local: { lang: "toml", text: tomlBody(cmd, args) }, caveat: t("mcp.guide.codexIde.caveat"),
      http: { lang: "toml", text: `[mcp_servers.quorvel]\nurl = ${JSON.stringify(address)}` },
    },
    {
      name: "Cursor", slug: "mcp-cursor", steps: t("mcp.guide.cursor.steps"), local: json, caveat: null,
      http: { lang: "json", text: wrap(`"url": ${JSON.stringify(address)},\n      "type": "streamableHttp"`) },
    },
  ];
}
