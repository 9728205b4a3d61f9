// Agent sessions in the span panel, and the agents, templates and MCP settings, in Chromium against
// the fake backend, whose scripted agent answers as the backend's test agent does. Each journey
// checks the commands it sends.

import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { catalogEntry, type FakeOptions } from "../src/backend/fake/fake_backend";
import { axeViolations, unexpectedViolations, useScheme } from "./a11y";
import { hms, lines, span, spanIdOf } from "./day_fixture";
import { closeCheckedPage, hasChromium, LIGHT_STILL, openFakePage, useBrowser } from "./harness";

const NOW = new Date(2025, 2, 3, 11, 18, 0);
const TODAY = "2025-03-03";
const todayLines = lines(TODAY, hms(10, 0), 6, 60);
const standup = span(spanIdOf(todayLines[0]!.t), "Stand-up", todayLines[0]!, todayLines[5]!);
const FOLDER = "/home/user/notes";
const mine = { id: "agent-mine", name: "Mine", command: "my-agent", args: ["--acp"], env: [] as [string, string][] };

describe.skipIf(!hasChromium)("agents in the page", () => {
  const live = useBrowser();
  let page: Page;

  async function open(options: FakeOptions = {}): Promise<Page> {
    page = await openFakePage(
      live,
      {
        days: { [TODAY]: todayLines }, spans: [standup], files: { [`${FOLDER}/readme.md`]: "x" }, agentStepMs: 30,
        ...options,
        config: { agents: [mine], last_agent_id: "agent-mine", last_cwd: FOLDER, recent_cwds: [FOLDER], ...options.config },
      },
      { now: NOW, media: LIGHT_STILL },
    );
    return page;
  }

  afterEach(() => closeCheckedPage(page));

  const calls = (cmd: string) =>
    page.evaluate((c) => window.__quorvelFake!.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const panel = () => page.locator("qv-span-panel");
  const stream = () => page.locator("qv-agent-stream");
  const composer = () => page.locator("qv-agent-composer");
  const area = () => composer().locator('[data-field="draft"]');
  const action = () => composer().locator('[data-field="action"] button');
  const status = () => page.evaluate(() => document.querySelector("qv-span-panel .qv-chip-dot") !== null);
  const openSpan = async () => {
    await page.locator(`[data-span-id="${standup.id}"] [data-act="open-span"], [data-act="open-span"]`).first().click();
    await expect.poll(() => panel().locator('[data-field="title"]').inputValue()).toBe("Stand-up");
  };
  const send = async (text: string) => {
    await area().click();
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  };
  const confirm = async (message: string) => {
    const dialog = page.locator("qv-confirm-dialog dialog[open]");
    await expect.poll(() => dialog.locator(".qv-confirm-message").textContent()).toBe(message);
    await dialog.locator('[data-act="confirm"]').click();
  };

  it("starts a session on a span and reads the answer as Markdown, its tools, plan and output", async () => {
    await open();
    await openSpan();
    expect(await composer().locator(".qv-composer-hint").textContent()).toBe("The agent gets the full transcript as context");
    expect(await composer().locator(".qv-composer-agent .qv-chip-label").textContent()).toBe("Mine");
    await send("work");
    await expect.poll(() => calls("agent_start")).toEqual([
      { spanId: standup.id, name: "", agentId: "agent-mine", cwd: FOLDER, prompt: "work", templateId: null },
    ]);
    await expect.poll(() => panel().locator(".qv-session-strip .qv-chip-label").allTextContents()).toContain("Agent title");
    await expect.poll(() => stream().locator(".qv-stream-cursor").isHidden()).toBe(true);
    expect(await stream().locator(".qv-stream-context").textContent()).toBe("Transcript · 6 lines");
    expect(await stream().locator(".qv-stream-bubble").textContent()).toBe("work");
    expect(await stream().locator(".qv-stream-thought").textContent()).toBe("thinking");
    expect(await stream().locator(".qv-stream-answer p").textContent()).toBe("Hello");
    expect(await panel().locator("qv-plan-dock .qv-plan-row.is-active").textContent()).toBe("write notes");
    const head = stream().locator(".qv-tools-head");
    expect(await head.textContent()).toBe("Ran a command, edited a file, created a file");
    await head.click();
    const steps = stream().locator(".qv-step");
    expect(await steps.count()).toBe(3);
    expect(await steps.nth(2).locator(".qv-step-command").textContent()).toBe("cat <<'EOF' > shell.txt\nhi > not-this.txt\nEOF");
    await steps.nth(0).locator(".qv-step-head").click();
    expect(await steps.nth(0).locator(".qv-step-file-name").textContent()).toBe("out.md");
    expect(await steps.nth(0).locator(".qv-step-pre").textContent()).toBe('{\n  "read": "# notes\\n"\n}');
    await steps.nth(0).locator('[data-act="open-file"]').click();
    await expect.poll(() => calls("agent_open_output")).toEqual([{ path: `${FOLDER}/out.md` }]);
    await steps.nth(0).locator('[data-act="reveal-file"]').click();
    await expect.poll(() => calls("agent_reveal_output")).toEqual([{ path: `${FOLDER}/out.md` }]);
    // The written file shows on the span's box in the transcript too.
    await expect.poll(() => page.locator("qv-transcript-pane").getByText("out.md").count()).toBeGreaterThan(0);
  });

  it.each(["light", "dark"] as const)("axe finds no fault in a session with its tools and a step open (%s)", async (scheme) => {
    await open();
    await useScheme(page, scheme);
    await openSpan();
    await send("work");
    await expect.poll(() => stream().locator(".qv-stream-cursor").isHidden()).toBe(true);
    await send("answer Plan|: see [the notes](https://example.com/n) and `code`");
    await expect.poll(() => stream().locator(".qv-stream-answer a").count()).toBe(1);
    await stream().locator(".qv-tools-head").click();
    await stream().locator(".qv-step-head").first().click();
    expect(unexpectedViolations(scheme, await axeViolations(page, "qv-span-panel"))).toEqual([]);
  });

  it("makes lists of typed list lines, ends one on an empty item, and sends the draft as Markdown", async () => {
    await open();
    await openSpan();
    await area().click();
    await page.keyboard.type("intro");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("3. first");
    await expect.poll(() => area().locator("ol").getAttribute("start")).toBe("3");
    await page.keyboard.press("Enter");
    await page.keyboard.type("second");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.keyboard.type("- a bullet");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.keyboard.type("last *bold*");
    await expect.poll(() => area().locator("strong").textContent()).toBe("bold");
    expect(await area().locator("ol li, ul li").allTextContents()).toEqual(["first", "second", "a bullet"]);
    await page.keyboard.press("Enter");
    await expect.poll(() => calls("agent_start").then((c) => c.map((a) => a.prompt))).toEqual([
      "intro\n3. first\n4. second\n- a bullet\nlast *bold*",
    ]);
    await expect.poll(() => area().textContent()).toBe("");
  });

  it("renders an answer's Markdown inert and opens its links outside the page", async () => {
    await open();
    await openSpan();
    await send("answer Hello *bold* <img src=x onerror=alert(1)>|and [docs](https://example.com/d) [x](javascript:alert(1))");
    const answer = stream().locator(".qv-stream-answer");
    await expect.poll(() => answer.locator("a").count()).toBe(1);
    expect(await answer.locator("em").textContent()).toBe("bold");
    expect(await answer.locator("img").count()).toBe(0);
    expect(await answer.textContent()).toContain("<img src=x onerror=alert(1)>");
    const before = page.url();
    await answer.locator("a").click();
    await expect.poll(() => calls("plugin:opener|open_url")).toEqual([{ url: "https://example.com/d" }]);
    expect(page.url()).toBe(before);
  });

  it("queues a prompt while the agent works, and takes it back when the turn is cancelled", async () => {
    await open();
    await openSpan();
    await send("wait");
    await expect.poll(() => action().getAttribute("title")).toBe("Stop");
    await area().click();
    await page.keyboard.type("next question");
    expect(await action().getAttribute("aria-label")).toBe("Queue message");
    await page.keyboard.press("Enter");
    await expect.poll(() => calls("agent_prompt").then((c) => c.map((a) => a.text))).toEqual(["next question"]);
    await expect.poll(() => area().textContent()).toBe("");
    await action().click();
    await expect.poll(() => calls("agent_cancel").then((c) => c.length)).toBe(1);
    // The cancelled turn drops the queue, and the composer puts it back into the draft.
    await expect.poll(() => area().textContent()).toBe("next question");
    await expect.poll(status).toBe(false);
  });

  it("force-quits an agent that ignores Stop, then resumes the session with the next message", async () => {
    await open();
    await openSpan();
    await send("hang");
    await expect.poll(() => action().getAttribute("title")).toBe("Stop");
    await action().click();
    await expect.poll(() => action().getAttribute("title")).toBe("Force quit the agent");
    await action().click();
    await confirm("The agent isn't responding to Stop. Force quit its process? Anything it was part way through will be lost.");
    await expect.poll(() => calls("agent_stop").then((c) => c.length)).toBe(1);
    await expect.poll(() => composer().locator(".qv-composer-hint").textContent()).toBe("This session has ended – your next message resumes it");
    await send("hello again");
    await expect.poll(() => calls("agent_restart").then((c) => c.length)).toBe(1);
    await expect.poll(() => stream().locator(".qv-stream-answer").last().textContent()).toBe("echo hello again\n");
  });

  it("grows a long code block at its end, never drawing it again whole", async () => {
    await open({ agentStepMs: 0 });
    await openSpan();
    await send("code 200000");
    const code = stream().locator(".qv-answer-tail .qv-answer-code");
    await expect.poll(() => code.evaluate((el) => el.textContent!.length), { timeout: 20_000 }).toBeGreaterThan(1000);
    await code.evaluate((el) => ((window as unknown as { __growing: Element }).__growing = el));
    await expect.poll(() => stream().locator(".qv-stream-cursor").isHidden(), { timeout: 60_000 }).toBe(true);
    // The block that took the first lines holds them all: appended to, never drawn again.
    const held = await page.evaluate(() => {
      const el = (window as unknown as { __growing: Element }).__growing;
      return { connected: el.isConnected, length: el.textContent!.length, lines: el.textContent!.split("\n").length - 1 };
    });
    expect(held.connected).toBe(true);
    expect(held.lines).toBeGreaterThan(2500);
    expect(held.length).toBeGreaterThanOrEqual(200000);
    expect(await stream().locator(".qv-stream-answer").textContent()).toMatch(/^Here is the file:\nexport const line0 = "the meeting agreed to ship <notes> & tests";\n[^]*That is all\.\n$/);
  }, 90_000);

  it("draws a long answer that arrives whole, every block of it once, and ends with its end in view", async () => {
    await open();
    await openSpan();
    await send("answer a|b");
    await expect.poll(() => stream().locator(".qv-stream-answer p").textContent()).toBe("ab");
    await expect.poll(() => stream().locator(".qv-stream-cursor").isHidden()).toBe(true);
    // A reopened session hands over its answer whole: 1 MB of paragraphs with links, and lists.
    let text = "";
    let paragraphs = 0;
    let items = 0;
    for (let n = 0; text.length < 1 << 20; n++) {
      if (n % 4 === 3) {
        text += `- item ${n} with *notes*\n- item ${n} b\n\n`;
        items += 2;
      } else {
        text += `Paragraph ${n}: see https://example.com/${n}.\n\n`;
        paragraphs++;
      }
    }
    const shown = await page.evaluate(async (answer) => {
      type Any = Record<string, any>;
      const agents = (document.querySelector("qv-app") as unknown as { container: { get(k: string): Any } }).container.get("AgentsModel");
      const { spanId, sessionId } = agents.session;
      const send = (at: string, event: Any) => agents.handleUpdate({ span_id: spanId, session_id: sessionId, at, event });
      send("t1", { type: "user_message", text: "again" });
      send("t2", { type: "message_chunk", text: answer });
      const view = document.querySelector("qv-agent-stream") as HTMLElement & { scheduled: boolean };
      const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r)));
      do await frame();
      while (view.scheduled);
      for (let i = 0; i < 3; i++) await frame();
      const drawn = [...view.querySelectorAll(".qv-stream-answer")].pop()!;
      const last = [...drawn.querySelectorAll("p")].pop()!.getBoundingClientRect();
      const box = view.getBoundingClientRect();
      const end = {
        paragraphs: drawn.querySelectorAll("p").length,
        items: drawn.querySelectorAll("li").length,
        links: drawn.querySelectorAll("a").length,
        first: drawn.querySelector("p")!.textContent,
        fromEnd: view.scrollHeight - view.scrollTop - view.clientHeight,
        lastInView: last.top >= box.top && last.bottom <= box.bottom,
      };
      // Read upwards from the last page into the pages before it, which were never in view: what
      // the view shows moves by what it is scrolled, and only by that, as they take their height.
      const pages = drawn.querySelectorAll<HTMLElement>(".qv-answer-page");
      view.scrollTop += pages[pages.length - 1]!.getBoundingClientRect().top + 100 - box.top;
      await frame();
      const jumps: number[] = [];
      const stop = pages[pages.length - 3]!;
      while (stop.getBoundingClientRect().bottom < box.top) {
        const seen = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)!;
        const at = seen.getBoundingClientRect().top;
        const step = Math.round(view.clientHeight * 0.4);
        view.scrollTop -= step;
        await frame();
        await frame();
        const moved = seen.getBoundingClientRect().top - at - step;
        if (Math.abs(moved) > 1) jumps.push(moved);
      }
      return { ...end, jumps };
    }, text);
    expect(shown).toEqual({
      paragraphs, items, links: paragraphs, first: "Paragraph 0: see https://example.com/0.", fromEnd: 0, lastInView: true, jumps: [],
    });
  }, 60_000);

  it("lists the first few hundred of 60,000 files an agent wrote, with a count of the rest", async () => {
    await open();
    await openSpan();
    await send("outputs 60000");
    await expect.poll(() => stream().locator(".qv-stream-cursor").isHidden(), { timeout: 30_000 }).toBe(true);
    await stream().locator(".qv-tools-head").click();
    await stream().locator(".qv-step-head").click();
    expect(await stream().locator(".qv-step-file").count()).toBe(300);
    expect(await stream().locator(".qv-step-more").textContent()).toBe("and 59,700 more files");
    // The span's box in the transcript lists them the same way.
    const card = page.locator(".qv-span-box .qv-session-card");
    await expect.poll(() => card.locator("qv-file-chip").count()).toBe(300);
    expect(await card.locator(".qv-session-more").textContent()).toBe("and 59,700 more files");
  });

  it("shows a long session's latest page, and the page before it when asked", async () => {
    const events = Array.from({ length: 250 }, (_, i) => ({ type: "user_message" as const, text: `note ${i}.`, at: "2025-03-03T10:00:00+01:00" }));
    await open({
      sessions: { [standup.id]: [{ id: "20250303T100000000", name: "Long", status: "dead", outputs: [], events }] },
    });
    await openSpan();
    const earlier = stream().locator('[data-act="earlier"]');
    await expect.poll(() => stream().textContent()).toContain("note 249.");
    expect(await stream().textContent()).toContain("note 50.");
    expect(await stream().textContent()).not.toContain("note 49.");
    await earlier.click();
    await expect.poll(() => stream().textContent()).toContain("note 0.");
    await expect.poll(() => earlier.isVisible()).toBe(false);
    expect(await calls("agent_session")).toContainEqual({ spanId: standup.id, sessionId: "20250303T100000000", before: 50 });
  });

  it("renames, switches, starts anew and deletes sessions from the strip", async () => {
    await open({
      sessions: { [standup.id]: [{ id: "20250303T100000000", name: "First", status: "dead", outputs: [] }] },
    });
    await openSpan();
    const chips = panel().locator(".qv-session-strip .qv-chip-label");
    await expect.poll(() => chips.allTextContents()).toEqual(["First", "+ New session"]);
    await panel().locator(".qv-session-strip .qv-chip-label", { hasText: "First" }).dblclick();
    const field = panel().locator('[data-field="session-name"]');
    await field.fill("Decisions",);
    await field.press("Enter");
    await expect.poll(() => calls("agent_rename")).toEqual([{ spanId: standup.id, sessionId: "20250303T100000000", name: "Decisions" }]);
    await panel().locator(".qv-session-strip").getByText("+ New session").click();
    await expect.poll(() => panel().locator("qv-panel-hero").count()).toBe(1);
    await send("answer a|b");
    await expect.poll(() => chips.allTextContents()).toEqual(["Decisions", "Unnamed", "+ New session"]);
    // A press held on one chip's Delete while the agent names the other session still lands.
    const trash = (await panel().locator('.qv-session-strip [aria-label="Delete session"]').first().boundingBox())!;
    await page.mouse.move(trash.x + trash.width / 2, trash.y + trash.height / 2);
    await page.mouse.down();
    await page.evaluate((span) => {
      const ids = [...document.querySelectorAll(".qv-session-strip [data-session-id]")].map((c) => c.getAttribute("data-session-id"));
      const other = ids.find((id) => id !== "20250303T100000000");
      const event = { type: "session_info", name: "Notes" };
      window.__quorvelFake!.emit("agent:update", { span_id: span, session_id: other, at: new Date().toISOString(), event });
    }, standup.id);
    await expect.poll(() => chips.allTextContents()).toEqual(["Decisions", "Notes", "+ New session"]);
    await page.mouse.up();
    await confirm("Delete session “Decisions”?");
    await expect.poll(() => calls("agent_delete")).toEqual([{ spanId: standup.id, sessionId: "20250303T100000000" }]);
    await expect.poll(() => chips.allTextContents()).toEqual(["Notes", "+ New session"]);
  });

  describe("settings", () => {
    const dialog = () => page.locator("dialog.qv-settings-dialog");
    const pane = (id: string) => dialog().locator(`.qv-settings-pane[data-section="${id}"]`);
    const patches = () => calls("set_config").then((list) => list.map((a) => a.patch as Record<string, unknown>));
    async function settings(section: string, options: FakeOptions = {}) {
      await open(options);
      await page.locator('.qv-rail-foot [data-act="settings"]').click();
      await dialog().locator(`[data-nav="${section}"]`).click();
    }

    it("shows each built-in agent's readiness and what it still needs, probing the machine once a run", async () => {
      const entry = catalogEntry;
      await settings("agents", {
        catalog: {
          npx_ok: true, node_version: "v18.2.0",
          entries: [
            entry("claude", "Claude Code", "ready", [], "1.2.3"),
            entry("codex", "Codex", "needs_setup", [{ kind: "sign_in" }, { kind: "upgrade_node", need: 20, have: "v18.2.0" }], "0.9"),
            entry("cursor", "Cursor Agent", "missing", [{ kind: "install_agent" }, { kind: "install_node", need: null }], null),
          ],
        },
      });
      const card = (id: string) => pane("agents").locator(`.qv-agent-card[data-agent="${id}"]`);
      await expect.poll(() => card("claude").locator(".qv-badge").textContent()).toBe("Ready · v1.2.3");
      expect(await card("codex").locator(".qv-badge").textContent()).toBe("Needs setup · v0.9");
      expect(await card("codex").locator(".qv-agent-reqs li").allTextContents()).toEqual([
        "Sign in to Codex from your terminal.", "Update Node.js to 20 or newer – this device has v18.2.0.",
      ]);
      expect(await card("cursor").locator(".qv-badge").textContent()).toBe("Not installed");
      expect(await card("cursor").locator(".qv-agent-reqs li").allTextContents()).toEqual([
        "Install Cursor Agent – the setup guide shows how.", "Install Node.js – Quorvel starts this agent through npx, which comes with it.",
      ]);
      await card("cursor").getByText("Setup guide →").click();
      await expect.poll(() => calls("plugin:opener|open_url")).toEqual([{ url: expect.stringMatching(/\/docs\/agent-cursor$/) }]);
      await dialog().locator('[data-nav="mcp"]').click();
      await dialog().locator('[data-nav="agents"]').click();
      await expect.poll(() => calls("agents_catalog")).toEqual([{ refresh: false }, { refresh: true }, { refresh: false }]);
    });

    it("adds a custom agent from a command line and environment lines, edits and deletes it", async () => {
      await settings("agents", { config: { agents: [] } });
      await pane("agents").getByText("Add custom agent (ACP command)…").click();
      const form = pane("agents").locator("dialog.qv-set-form");
      await form.locator('[data-form="name"]').fill("  Local agent ");
      await form.locator('[data-form="command"]').fill("node  agent.js\t--acp   -v");
      await form.locator('[data-form="env"]').fill("TOKEN=a=b\nno equals sign\nMODE=fast");
      await form.locator('[data-act="form-submit"]').click();
      await expect.poll(patches).toHaveLength(1);
      const [patch] = await patches();
      expect(patch!.agents).toEqual([
        { id: expect.stringMatching(/^agent-[0-9a-f-]{36}$/), name: "Local agent", command: "node", args: ["agent.js", "--acp", "-v"], env: [["TOKEN", "a=b"], ["MODE", "fast"]] },
      ]);
      expect(await form.count()).toBe(0);
      const card = pane("agents").locator(".qv-agent-card").last();
      expect(await card.locator(".qv-agent-cmd").textContent()).toBe("node agent.js --acp -v");
      await card.getByText("Edit").click();
      expect(await pane("agents").locator('dialog [data-form="env"]').inputValue()).toBe("TOKEN=a=b\nMODE=fast");
      await pane("agents").locator('dialog [data-act="form-cancel"]').first().click();
      await card.getByText("Delete").click();
      await confirm("Delete the agent “Local agent”?");
      await expect.poll(patches).toHaveLength(2);
      expect((await patches())[1]!.agents).toEqual([]);
    });

    it("adds a template with a chosen folder and the default instructions, and turns it off", async () => {
      await settings("templates", { config: { agent_templates: [] }, dialogs: ["/home/user/minutes"] });
      await pane("templates").getByText("Add template…").click();
      const form = pane("templates").locator("dialog.qv-set-form");
      await form.locator('[data-form="name"]').fill("Weekly notes");
      await form.locator('[data-form="description"]').fill("For the Monday sync");
      await form.locator('[data-act="form-choose-dir"]').click();
      await expect.poll(() => form.locator('[data-form="cwd"]').inputValue()).toBe("/home/user/minutes");
      await form.locator('[data-act="form-submit"]').click();
      await expect.poll(patches).toHaveLength(1);
      expect((await patches())[0]!.agent_templates).toEqual([{
        id: expect.stringMatching(/^tpl-/), name: "Weekly notes", description: "For the Monday sync", agent_id: "claude",
        cwd: "/home/user/minutes",
        instructions: "Write meeting notes into a new markdown file in this directory. Include decisions and action items with owners.",
        enabled: true,
      }]);
      await pane("templates").locator("qv-toggle input, qv-toggle button").first().click();
      await expect.poll(patches).toHaveLength(2);
      expect(((await patches())[1]!.agent_templates as { enabled: boolean }[])[0]!.enabled).toBe(false);
    });

    it("takes only a port from 1024 to 65535, and its snippets name the real program and port", async () => {
      await settings("mcp");
      const port = pane("mcp").locator('[data-field="mcp-port"]');
      for (const bad of ["1023", "65536", "80.5"]) {
        await port.fill(bad);
        await port.dispatchEvent("change");
      }
      expect(await patches()).toEqual([]);
      await port.fill("65535");
      await port.dispatchEvent("change");
      await expect.poll(patches).toEqual([{ mcp_port: 65535 }]);
      expect(await pane("mcp").locator('[data-field="mcp-url"]').textContent()).toBe("http://127.0.0.1:65535/mcp");
      const guide = pane("mcp").locator("qv-mcp-connect");
      const snippet = (which: string) => guide.locator(`[data-which="${which}"] .qv-snippet-text`).textContent();
      expect(await snippet("local")).toBe("claude mcp add quorvel -- /usr/bin/quorvel-mcp");
      expect(await snippet("http")).toBe("claude mcp add --transport http quorvel http://127.0.0.1:65535/mcp");
      await guide.locator(".qv-mcp-pill", { hasText: "Cursor" }).click();
      expect(JSON.parse((await snippet("local"))!)).toEqual({ mcpServers: { quorvel: { command: "/usr/bin/quorvel-mcp" } } });
      expect(JSON.parse((await snippet("http"))!)).toEqual({ mcpServers: { quorvel: { url: "http://127.0.0.1:65535/mcp", type: "streamableHttp" } } });
      // The button says "Copied" once the text is on the clipboard, and "Copy" again a moment later:
      // the labels it takes are kept, so the test never depends on when it looks.
      const copy = guide.locator('[data-which="local"] qv-button');
      await copy.evaluate((el) => {
        const labels: string[] = [];
        (el as HTMLElement & { labels_?: string[] }).labels_ = labels;
        new MutationObserver(() => labels.push(el.getAttribute("label") ?? "")).observe(el, { attributeFilter: ["label"] });
      });
      await guide.locator('[data-which="local"] [data-act="copy-snippet"]').click();
      await expect.poll(() => calls("plugin:clipboard-manager|write_text")).toEqual([{ text: '{\n  "mcpServers": {\n    "quorvel": {\n      "command": "/usr/bin/quorvel-mcp"\n    }\n  }\n}' }]);
      await expect.poll(() => copy.evaluate((el) => (el as HTMLElement & { labels_?: string[] }).labels_?.[0])).toBe("Copied");
    });
  });
});
