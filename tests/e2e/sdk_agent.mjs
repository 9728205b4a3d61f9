// A coding agent built on the official ACP TypeScript library, the peer of the session tests.
// What it does is chosen by the first word of each prompt:
//   work            streams text and thoughts, reports a plan, asks permission, writes out.md
//                   through the client and reads it back, writes shell.txt through a here-document
//                   command, reports a title, ends the turn
//   answer A|B      streams A and B as two chunks, ends the turn
//   wait            holds the turn until session/cancel arrives, then answers cancelled
//   stop REASON     ends the turn with that stop reason
//   hang            never answers
//   crash           writes two lines to standard error and exits with 3
//   chatty N        streams N message chunks, ends the turn
//   junk            writes a line that is not JSON, then answers
// QUORVEL_TEST_AGENT=hang never answers initialize; =nocaps reports neither loadSession nor MCP.
// QUORVEL_TEST_AGENT=conflict-MODE answers every prompt as a rebase-conflict mender would, in the
// session's folder: resolve (keeps both sides, continues the rebase), needs-human, skip (skips
// this machine's commit), markers (commits the markers), lazy ("done" without work), crash.
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const mode = process.env.QUORVEL_TEST_AGENT ?? "";
const cancelled = new Map();
const never = new Promise(() => {});

function text(ctx, sessionId, kind, t) {
  return ctx.client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: kind, content: { type: "text", text: t } },
  });
}

async function work(ctx, sessionId, cwd) {
  const update = (u) => ctx.client.notify("session/update", { sessionId, update: u });
  await text(ctx, sessionId, "agent_thought_chunk", "thinking");
  await text(ctx, sessionId, "agent_message_chunk", "Hello");
  await update({ sessionUpdate: "plan", entries: [{ content: "write notes", status: "in_progress", priority: "high" }] });
  await update({ sessionUpdate: "tool_call", toolCallId: "t1", title: "Write notes", kind: "edit", status: "pending",
                 locations: [{ path: `${cwd}/out.md`, line: 1 }] });
  const permission = await ctx.client.request("session/request_permission", {
    sessionId,
    toolCall: { toolCallId: "t1" },
    options: [{ optionId: "no", name: "No", kind: "reject_once" }, { optionId: "yes", name: "Yes", kind: "allow_once" }],
  });
  if (permission.outcome.outcome !== "selected" || permission.outcome.optionId !== "yes") throw new Error("no permission");
  await ctx.client.request("fs/write_text_file", { sessionId, path: `${cwd}/out.md`, content: "# notes\n" });
  const back = await ctx.client.request("fs/read_text_file", { sessionId, path: `${cwd}/out.md` });
  await update({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed", rawOutput: { read: back.content } });
  await update({ sessionUpdate: "tool_call", toolCallId: "t2", title: "Shell", kind: "execute", status: "completed",
                 rawInput: { command: "cat <<'EOF' > shell.txt\nhi > not-this.txt\nEOF" } });
  await update({ sessionUpdate: "session_info_update", title: "Agent title" });
  return { stopReason: "end_turn" };
}

const cwds = new Map();

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, GIT_EDITOR: "true" } });
}

function rebasing(cwd) {
  const dir = git(cwd, "rev-parse", "--git-dir").trim();
  const abs = dir.startsWith("/") ? dir : `${cwd}/${dir}`;
  return fs.existsSync(`${abs}/rebase-merge`) || fs.existsSync(`${abs}/rebase-apply`);
}

function mendConflicts(kind, cwd) {
  switch (kind) {
    case "needs-human":
      return "I looked at it.\n- NEEDS_HUMAN: keep which title?";
    case "lazy":
      return "**DONE:** all fixed";
    case "skip":
      git(cwd, "rebase", "--skip");
      return "DONE: skipped ours";
    case "crash":
      process.stderr.write("cannot resolve\n");
      process.exit(4);
  }
  while (rebasing(cwd)) {
    const files = git(cwd, "diff", "--name-only", "--diff-filter=U").split("\n").filter(Boolean);
    for (const f of files) {
      if (kind === "resolve") {
        const kept = fs.readFileSync(`${cwd}/${f}`, "utf8").split("\n")
          .filter((l) => !/^(<<<<<<<|=======|>>>>>>>)/.test(l));
        fs.writeFileSync(`${cwd}/${f}`, kept.join("\n"));
      }
      git(cwd, "add", "--", f);
    }
    git(cwd, "rebase", "--continue");
  }
  return "Merged.\n**Done**: merged both edits";
}

const app = acp.agent({ name: "quorvel-test-agent" })
  .onRequest("initialize", async () => {
    if (mode === "hang") await never;
    const caps = mode === "nocaps" ? {} : { loadSession: true, mcpCapabilities: { http: true, sse: false } };
    return { protocolVersion: 1, agentCapabilities: caps };
  })
  .onRequest("session/new", async ({ params }) => {
    cwds.set("agent-session-1", params.cwd);
    process.stderr.write(`new session mcp=${JSON.stringify(params.mcpServers)}\n`);
    return { sessionId: "agent-session-1" };
  })
  .onRequest("session/load", async (ctx) => {
    // The history an agent replays while loading.
    await text(ctx, ctx.params.sessionId, "agent_message_chunk", "replayed");
    return {};
  })
  .onNotification("session/cancel", async ({ params }) => {
    cancelled.get(params.sessionId)?.();
  })
  .onRequest("session/prompt", async (ctx) => {
    const { sessionId, prompt } = ctx.params;
    const first = prompt.find((b) => b.type === "text")?.text ?? "";
    const [word, ...rest] = first.split(" ");
    const arg = rest.join(" ");
    const cwd = process.env.QUORVEL_TEST_AGENT_CWD ?? "/nonexistent";
    if (mode.startsWith("conflict-")) {
      await text(ctx, sessionId, "agent_message_chunk", mendConflicts(mode.slice(9), cwds.get(sessionId)));
      return { stopReason: "end_turn" };
    }
    switch (word) {
      case "work":
        return work(ctx, sessionId, cwd);
      case "answer": {
        const [a, b] = arg.split("|");
        await text(ctx, sessionId, "agent_message_chunk", a);
        await text(ctx, sessionId, "agent_message_chunk", b);
        return { stopReason: "end_turn" };
      }
      case "wait":
        await new Promise((resolve) => cancelled.set(sessionId, resolve));
        return { stopReason: "cancelled" };
      case "stop":
        await text(ctx, sessionId, "agent_message_chunk", "partial");
        return { stopReason: arg };
      case "hang":
        return never;
      case "crash":
        process.stderr.write("first trouble\nsecond trouble\n");
        setTimeout(() => process.exit(3), 50);
        return never;
      case "chatty": {
        for (let i = 0; i < Number(arg); i++) await text(ctx, sessionId, "agent_message_chunk", `chunk ${i}`);
        return { stopReason: "end_turn" };
      }
      case "junk":
        process.stdout.write("this is not json\n");
        await text(ctx, sessionId, "agent_message_chunk", "after junk");
        return { stopReason: "end_turn" };
      default:
        await text(ctx, sessionId, "agent_message_chunk", `echo ${first}`);
        return { stopReason: "end_turn" };
    }
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
