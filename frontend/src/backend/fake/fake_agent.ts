// The fake backend's agent sessions: a scripted agent that answers as the test agent of the
// backend's own tests does, driven through the same states and events the real session driver
// sends (a turn runs, prompts sent meanwhile queue, a cancelled turn drops the queue, Stop ends
// the session, a restart resumes it).
//
// What a turn does is chosen by the prompt's first word:
//   work          a thought, an answer, a plan, an edit that writes out.md, a shell command, a title
//   answer A|B    the answer in two chunks
//   wait          holds the turn until it is cancelled
//   hang          never ends the turn, whatever it is asked
//   chatty N      N answer chunks
//   long BYTES    an answer of about that many bytes, in chunks of paragraphs and lists
//   code BYTES    an answer that is mostly one fenced code block of about that many bytes
//   outputs N     one finished edit of N files
//   crash         the agent exits: the turn ends with an error
//   anything else "echo " and the prompt

import type { AgentEvent, LoggedAgentEvent, SessionBrief, SessionStatus } from "../types";

export interface FakeSession {
  span: string;
  brief: SessionBrief;
  agent: string;
  cwd: string;
  events: LoggedAgentEvent[];
  queue: string[];
  turn: boolean;
  canResume: boolean;
  /** Ends a held turn. */
  release: (() => void) | null;
  /** Cancel was asked for during the running turn. */
  cancelled: boolean;
  /** Set once the session is stopped or deleted; a running script then sends nothing more. */
  over: boolean;
}

export interface AgentHost {
  emitUpdate(span: string, session: string, at: string, event: AgentEvent): void;
  writeFile(path: string, text: string): void;
  now(): string;
  /** Milliseconds between two steps of a turn. */
  stepMs: number;
}

const NOT_LOGGED = new Set(["queue_cleared"]);

export class FakeAgentDriver {
  constructor(private readonly host: AgentHost) {}

  private send(id: string, s: FakeSession, event: AgentEvent): void {
    if (s.over) return;
    const at = this.host.now();
    if (!NOT_LOGGED.has(event.type) && !(event.type === "status" && !event.error)) s.events.push({ ...event, at } as LoggedAgentEvent);
    if (event.type === "status") s.brief.status = event.state as SessionStatus;
    if (event.type === "session_info") s.brief.name = event.name;
    if (event.type === "write_file" && !s.brief.outputs.includes(event.path)) s.brief.outputs.push(event.path);
    this.host.emitUpdate(s.span, id, at, event);
  }

  private wait(): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, this.host.stepMs));
  }

  /** The first prompt of a new session, after the agent has started. */
  async begin(id: string, s: FakeSession, prompt: string): Promise<void> {
    this.send(id, s, { type: "status", state: "starting" });
    await this.wait();
    s.canResume = true;
    this.startTurn(id, s, prompt);
  }

  prompt(id: string, s: FakeSession, text: string): void {
    if (s.turn) s.queue.push(text);
    else this.startTurn(id, s, text);
  }

  cancel(s: FakeSession): void {
    if (!s.turn) return;
    s.cancelled = true;
    s.release?.();
  }

  stop(id: string, s: FakeSession): void {
    s.release?.();
    this.send(id, s, { type: "status", state: "dead" });
    s.turn = false;
    s.queue = [];
    s.over = true;
  }

  restart(id: string, s: FakeSession): void {
    s.over = false;
    this.send(id, s, { type: "status", state: "starting" });
    setTimeout(() => this.send(id, s, { type: "status", state: "idle" }), this.host.stepMs);
  }

  private startTurn(id: string, s: FakeSession, text: string): void {
    s.turn = true;
    s.cancelled = false;
    this.send(id, s, { type: "user_message", text });
    this.send(id, s, { type: "status", state: "running" });
    void this.turn(id, s, text).then((outcome) => this.turnEnded(id, s, outcome));
  }

  private turnEnded(id: string, s: FakeSession, outcome: { cancelled: boolean; error: string | null }): void {
    if (s.over) return;
    s.turn = false;
    s.release = null;
    // A turn that was cancelled or failed takes the queued prompts with it.
    if ((outcome.cancelled || s.cancelled || outcome.error) && s.queue.length > 0) {
      const dropped = s.queue;
      s.queue = [];
      this.send(id, s, { type: "queue_cleared", prompts: dropped });
    } else if (s.queue.length > 0) {
      this.startTurn(id, s, s.queue.shift()!);
      return;
    }
    if (outcome.error) {
      this.send(id, s, { type: "status", state: "error", error: outcome.error });
      this.send(id, s, { type: "status", state: "dead" });
      s.over = true;
      return;
    }
    this.send(id, s, { type: "status", state: "idle" });
  }

  private async turn(id: string, s: FakeSession, text: string): Promise<{ cancelled: boolean; error: string | null }> {
    const [word = "", ...rest] = text.split(" ");
    const arg = rest.join(" ");
    const say = (type: "message_chunk" | "thought_chunk", t: string) => this.send(id, s, { type, text: t });
    const ok = { cancelled: false, error: null };
    await this.wait();
    switch (word) {
      case "work": {
        const out = `${s.cwd}/out.md`;
        say("thought_chunk", "thinking");
        await this.wait();
        say("message_chunk", "Hello");
        this.send(id, s, { type: "plan", entries: [{ content: "write notes", status: "in_progress" }] });
        this.send(id, s, { type: "tool_call", id: "t1", title: "Write notes", kind: "edit", status: "pending", locations: [out] });
        await this.wait();
        this.host.writeFile(out, "# notes\n");
        this.send(id, s, { type: "write_file", path: out });
        this.send(id, s, { type: "tool_call_update", id: "t1", status: "completed", raw_output: { read: "# notes\n" } });
        this.send(id, s, {
          type: "tool_call", id: "t2", title: "Shell", kind: "execute", status: "completed",
          raw_input: { command: "cat <<'EOF' > shell.txt\nhi > not-this.txt\nEOF" }, shell_writes: [`${s.cwd}/shell.txt`],
        });
        this.send(id, s, { type: "session_info", name: "Agent title" });
        return ok;
      }
      case "answer": {
        const [a = "", b = ""] = arg.split("|");
        say("message_chunk", a);
        await this.wait();
        say("message_chunk", b);
        return ok;
      }
      case "wait":
        if (!s.cancelled) await new Promise<void>((resolve) => (s.release = resolve));
        return { cancelled: true, error: null };
      case "hang":
        return new Promise(() => {});
      case "chatty":
        for (let i = 0; i < Number(arg); i++) say("message_chunk", `chunk ${i}`);
        return ok;
      case "long":
      case "code": {
        let i = 0;
        for (const chunk of word === "long" ? longAnswer(Number(arg)) : codeAnswer(Number(arg))) {
          if (s.over) break;
          say("message_chunk", chunk);
          // Sixteen chunks a task, about what a busy agent sends between two frames.
          if (++i % 16 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
        }
        return ok;
      }
      case "outputs": {
        const locations = Array.from({ length: Number(arg) }, (_, i) => `${s.cwd}/out-${i}.md`);
        this.send(id, s, { type: "tool_call", id: "many", title: "Write files", kind: "edit", status: "pending", locations });
        await this.wait();
        this.send(id, s, { type: "tool_call_update", id: "many", status: "completed" });
        const listed = new Set(s.brief.outputs);
        for (const p of locations) if (!listed.has(p)) s.brief.outputs.push(p);
        return ok;
      }
      case "crash":
        return { cancelled: false, error: "the agent exited before finishing the turn\nfirst trouble\nsecond trouble" };
      default:
        say("message_chunk", `echo ${text}`);
        return ok;
    }
  }
}

/** An answer of about `bytes` bytes in chunks of a few words, as agents stream them. */
export function* longAnswer(bytes: number): Generator<string> {
  const words = "the meeting agreed to ship the *notes* feature next week with `tests` and a review by Ann".split(" ");
  let size = 0;
  let n = 0;
  while (size < bytes) {
    const section = n % 12 === 0 ? `## Part ${n / 12 + 1}\n\n` : "";
    const body =
      n % 4 === 3
        ? `- item ${n} ${words.slice(0, 6).join(" ")}\n- item ${n} b ${words.slice(6).join(" ")}\n\n`
        : `Paragraph ${n}: ${words.join(" ")} ${words.join(" ")} https://example.com/${n}.\n\n`;
    const block = section + body;
    for (let i = 0; i < block.length; i += 24) {
      const chunk = block.slice(i, i + 24);
      size += chunk.length;
      yield chunk;
    }
    n++;
  }
}

/** An answer of about `bytes` bytes that is one fenced code block between two lines of text. */
export function* codeAnswer(bytes: number): Generator<string> {
  yield "Here is the file:\n```ts\n";
  let size = 0;
  for (let n = 0; size < bytes; n++) {
    const line = `export const line${n} = "the meeting agreed to ship <notes> & tests";\n`;
    for (let i = 0; i < line.length; i += 24) yield line.slice(i, i + 24);
    size += line.length;
  }
  yield "```\nThat is all.\n";
}
