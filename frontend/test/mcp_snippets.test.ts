// The MCP connect snippets: the command line read back by a real shell, the JSON by a parser,
// and the bodies without arguments.

import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { clientGuides, commandLine, jsonBody, parseArgs, tomlBody } from "../src/components/settings/mcp_snippets";

describe("MCP connect snippets", () => {
  it.each([
    ["/usr/bin/quorvel", ["mcp"]],
    ["/home/ann/My Apps/quorvel", ["mcp"]],
    ["/opt/it's here/quorvel", ["--flag=a b", "$HOME", "`x`", ""]],
  ])("a shell reads the command line of %j back word for word", (command, args) => {
    const line = commandLine(command, args);
    const words = execFileSync("/bin/sh", ["-c", `printf '%s\\0' ${line}`], { encoding: "utf8" });
    expect(words.split("\0").slice(0, -1)).toEqual([command, ...args]);
  });

  it("leaves plain words bare and quotes a path with a blank", () => {
    expect(commandLine("/usr/bin/quorvel", ["mcp"])).toBe("/usr/bin/quorvel mcp");
    expect(commandLine("/home/ann/My Apps/quorvel", [])).toBe("'/home/ann/My Apps/quorvel'");
  });

  it("writes no args key or line without arguments, and parses as JSON either way", () => {
    expect(JSON.parse(jsonBody("/q", []))).toEqual({ mcpServers: { quorvel: { command: "/q" } } });
    expect(JSON.parse(jsonBody("/q", ["mcp"]))).toEqual({ mcpServers: { quorvel: { command: "/q", args: ["mcp"] } } });
    expect(tomlBody("/q", [])).toBe('[mcp_servers.quorvel]\ncommand = "/q"');
    expect(tomlBody("/q", ["mcp"])).toBe('[mcp_servers.quorvel]\ncommand = "/q"\nargs = ["mcp"]');
  });

  it.each([
    ['["mcp", 3]', ["mcp", "3"]],
    ["{}", []],
    ["not json", []],
    [null, []],
  ])("reads the args attribute %j", (text, args) => {
    expect(parseArgs(text)).toEqual(args);
  });

  it("falls back to the default address and command, and every JSON snippet parses", () => {
    const guides = clientGuides("", "", [], (k) => k);
    expect(guides.map((g) => g.name)).toEqual(["Claude Code CLI", "Claude Desktop", "Codex CLI", "Codex IDE / Desktop", "Cursor"]);
    expect(guides[0]!.local.text).toBe("claude mcp add quorvel -- quorvel-mcp");
    expect(guides[2]!.http!.text).toBe("codex mcp add quorvel --url http://127.0.0.1:8730/mcp");
    for (const s of guides.flatMap((g) => [g.local, g.http]).filter((s) => s?.lang === "json")) expect(() => JSON.parse(s!.text)).not.toThrow();
  });
});
