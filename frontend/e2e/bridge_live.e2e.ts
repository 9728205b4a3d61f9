// A user of the real program: build/quorvel-bridge plays a WAV of spoken sentences as the
// microphone, transcribes it with a whisper model of the tiny layout (random weights: the words
// are noise, the lines are real), and the page in Chromium shows the lines as they arrive. The
// user selects them, saves a span, and the day file holds its markers.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, buildDir, copySite, hasBridge, openStartedPage, taskset, writeDoneConfig, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

const tinyModel = path.join(buildDir, "quorvel-tiny-model");
const tools = ["/usr/bin/espeak-ng", "/usr/bin/sox", taskset];
const missing = [tinyModel, ...tools].filter((f) => !existsSync(f));
if (missing.length > 0) console.log(`SKIPPED: the live bridge test needs ${missing.join(", ")}`);

function run(cmd: string, args: string[]): void {
  const r = spawnSync(cmd, args, { stdio: ["ignore", "ignore", "pipe"] });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed: ${r.stderr}`);
}

/** Sentences spoken by espeak-ng, a second and a half of silence after each, as 16 kHz mono. */
function speech(dir: string, sentences: string[]): string {
  const parts = [path.join(dir, "lead.wav")];
  run("/usr/bin/sox", ["-n", "-r", "16000", "-c", "1", parts[0]!, "trim", "0", "1"]);
  sentences.forEach((text, i) => {
    const raw = path.join(dir, `s${i}.wav`);
    run("/usr/bin/espeak-ng", ["-v", "en", "-w", raw, "--", text]);
    const part = path.join(dir, `p${i}.wav`);
    run("/usr/bin/sox", [raw, "-r", "16000", "-c", "1", part, "pad", "0", "1.5"]);
    parts.push(part);
  });
  const out = path.join(dir, "microphone.wav");
  // The WAV-file device reads 16-bit and float samples.
  run("/usr/bin/sox", [...parts, "-b", "16", "-e", "signed-integer", out]);
  return out;
}

describe.skipIf(!hasChromium || !hasBridge || missing.length > 0)("a live day against the real backend", () => {
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let transcripts: string;

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-live-"));
    const data = writeDoneConfig(home, "tiny");
    mkdirSync(path.join(data, "models"), { recursive: true, mode: 0o700 });
    run(tinyModel, [path.join(data, "models", "ggml-tiny.bin")]);
    transcripts = path.join(home, "Documents", "Quorvel");
    const wav = speech(home, [
      "Good morning everyone, let us look at the release plan.",
      "The migration moves to Thursday.",
      "Thanks, I will send the notes after the call.",
    ]);
    token = randomBytes(24).toString("base64url");
    // The browser is ready before the program starts, so that the page paints before the recorder
    // gives up waiting for it.
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    // The page and the program share this machine's zone, as the window and its backend do.
    // One processor keeps the transcription's cost linear in the machine's load (see start).
    bridge = BridgeProcess.start(home, token, copySite(home), {
      TZ: process.env.TZ, PULSE_SERVER: undefined, QUORVEL_AUDIO_MIC_FILE: wav, QUORVEL_AUDIO_FILE_PACE: "realtime",
    }, { oneProcessor: true });
    origin = await bridge.origin();
  });

  // Quitting waits for the decode in flight, which can take as long as a line (see below).
  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    rmSync(home, { recursive: true, force: true });
  }, 180_000);

  it("shows lines as they are spoken, and saves a selection of them as a span in the day file", { timeout: 300_000 }, async () => {
    const { page, errors } = await openStartedPage(browser, origin, token);
    const rows = page.locator("qv-transcript-pane .qv-line[data-idx]");
    // The recorder opens the microphone once the page has painted; lines appear as it writes them.
    // Random tiny weights decode a segment in up to about a minute on a processor of their own, and
    // the bridge's one processor is shared with whatever else runs, so two lines can take minutes.
    await expect.poll(() => rows.count(), { timeout: 240_000, interval: 250 }).toBeGreaterThanOrEqual(2);
    // What the page shows is what the backend sent, in its order.
    const sent = bridge.lines
      .filter((l) => l.event === "transcript:line" && "payload" in l)
      .map((l) => (l.payload as { text: string }).text);
    expect((await page.locator("qv-transcript-pane .qv-line[data-idx] .qv-text").allTextContents()).slice(0, 2)).toEqual(sent.slice(0, 2));

    const first = rows.first();
    const last = rows.nth(1);
    await first.click();
    await last.click();
    await page.locator('.qv-transcript-actionbar [data-act="save"]').click();
    await bridge.waitFor((l) => l.bridge === "result" && l.cmd === "save_span" && l.ok === true, "the saved span");
    await expect.poll(() => page.locator(".qv-main-view.is-panel-open").count()).toBe(1);

    const files = readdirSync(transcripts).filter((f) => f.endsWith(".jsonl"));
    expect(files).toHaveLength(1);
    const records = readFileSync(path.join(transcripts, files[0]!), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const start = records.findIndex((r) => r.span_start);
    const end = records.findIndex((r) => r.span_end);
    expect(start).toBe(0);
    expect(end).toBe(1);
    expect(records[0].span_start).toMatchObject({ title: expect.stringMatching(/ – /) });
    expect(errors).toEqual([]);
    await page.close();
  });
});
