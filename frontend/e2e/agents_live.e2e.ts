// An agent session against the real backend: build/quorvel-bridge runs the agent of the backend's
// own session tests (an agent on the official ACP library, tests/agents/sdk_agent) as a custom
// agent, and the page in Chromium starts it on a span, reads its answer, tools and plan, and opens
// the file it wrote.

import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, copySite, dataDirOf, hasBridge, openStartedPage, root, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

export const sdkAgent = path.join(root, "..", "tests", "agents", "sdk_agent");
export const hasSdkAgent = existsSync(path.join(root, "..", "tests", "e2e", "node_modules", "@agentclientprotocol", "sdk"));
if (!hasSdkAgent) console.log("SKIPPED: the live agent test needs tests/e2e/node_modules (scripts/setup installs it)");

/** Today in the bridge's zone (TZ XST-2: two hours east of Greenwich). */
function todayPlus2(): string {
  return new Date(Date.now() + 2 * 3600_000).toISOString().slice(0, 10);
}

/**
 * A home folder whose settings name the test agent as the composer's agent and `work` as its
 * folder, with a day file holding one saved span. Answers the span id and the working folder.
 */
export function agentHome(home: string): { spanId: string; work: string } {
  const day = todayPlus2();
  const work = path.join(home, "work");
  mkdirSync(work, { recursive: true });
  const data = dataDirOf(home);
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(data, "config.json"),
    JSON.stringify({
      mic_device: "default", system_audio_enabled: false, whisper_model: "tiny", whisper_language: "en",
      start_at_login: false, onboarding_done: true, consent_ack: true,
      agents: [{ id: "sdk", name: "SDK Agent", command: sdkAgent, args: [], env: [["QUORVEL_TEST_AGENT_CWD", work]] }],
      last_agent_id: "sdk", last_cwd: work, recent_cwds: [work],
    }),
  );
  const transcripts = path.join(home, "Documents", "Quorvel");
  mkdirSync(transcripts, { recursive: true });
  const spanId = `${day}T090000.000`;
  writeFileSync(
    path.join(transcripts, `${day}.jsonl`),
    `${JSON.stringify({
      t: `${day}T09:00:00+02:00`, d: 2000, text: "Let us write the notes.",
      span_start: { id: spanId, title: "Planning", notes: "", created_at: `${day}T09:00:00+02:00` },
    })}\n${JSON.stringify({ t: `${day}T09:00:05+02:00`, d: 2000, text: "Agreed.", span_end: spanId })}\n`,
  );
  return { spanId, work };
}

describe.skipIf(!hasChromium || !hasBridge || !hasSdkAgent)("an agent session against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let work: string;

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-agents-live-"));
    ({ work } = agentHome(home));
    token = randomBytes(24).toString("base64url");
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    bridge = BridgeProcess.start(home, token, copySite(home));
    origin = await bridge.origin();
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    rmSync(home, { recursive: true, force: true });
  });

  it("starts a session on a span and opens the file it wrote", async () => {
    const { page, errors } = await openStartedPage(browser, origin, token);
    await page.locator('[data-act="open-span"]').first().click();
    const composer = page.locator("qv-agent-composer");
    await expect.poll(() => composer.locator(".qv-composer-agent .qv-chip-label").textContent()).toBe("SDK Agent");
    await composer.locator('[data-field="draft"]').click();
    await page.keyboard.type("work");
    await page.keyboard.press("Enter");

    const stream = page.locator("qv-agent-stream");
    await expect.poll(() => page.locator("qv-span-panel .qv-session-strip .qv-chip-label").first().textContent(), { timeout: 60_000 })
      .toBe("Agent title");
    await expect.poll(() => stream.locator(".qv-stream-cursor").isHidden(), { timeout: 30_000 }).toBe(true);
    expect(await stream.locator(".qv-stream-answer").first().textContent()).toBe("Hello\n");
    expect(await stream.locator(".qv-stream-thought").textContent()).toBe("thinking");
    expect(await page.locator("qv-plan-dock .qv-plan-row").textContent()).toBe("write notes");
    const head = stream.locator(".qv-tools-head");
    await head.click();
    const edit = stream.locator(".qv-step").first();
    await edit.locator(".qv-step-head").click();
    expect(await edit.locator(".qv-step-file-name").textContent()).toBe("out.md");
    expect(readFileSync(path.join(work, "out.md"), "utf8")).toBe("# notes\n");
    await edit.locator('[data-act="open-file"]').click();
    await bridge.waitFor((l) => l.shell === "open_path" && l.target === path.join(work, "out.md"), "the opened output");
    expect(errors).toEqual([]);
    await page.close();
  });
});
