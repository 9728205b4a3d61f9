// The update banner against the real backend: build/quorvel-bridge checks a feed on 127.0.0.1
// signed with a minisign key made here, and refuses one signed with another key.

import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { createServer, type Server } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgeProcess, copySite, hasBridge, writeDoneConfig, BRIDGE_TIMEZONE_ID } from "./bridge_process";
import { hasChromium, launch, type Browser } from "./harness";

/** A minisign key: the public key line, and the .minisig text of a message (BLAKE2b-prehashed). */
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const id = randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x!, "base64url");
  const line = Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64");
  const signWith = (key: KeyObject, message: Buffer) => sign(null, message, key);
  return {
    line,
    sign(message: string): string {
      const hash = createHash("blake2b512").update(message).digest();
      const signature = signWith(privateKey, hash);
      const comment = "timestamp:1700000000\tfile:feed.json";
      const global = signWith(privateKey, Buffer.concat([signature, Buffer.from(comment)]));
      return [
        "untrusted comment: signature from minisign secret key",
        Buffer.concat([Buffer.from("ED"), id, signature]).toString("base64"),
        `trusted comment: ${comment}`,
        global.toString("base64"),
        "",
      ].join("\n");
    },
  };
}

describe.skipIf(!hasChromium || !hasBridge)("the update banner against the real backend", () => {
  const key = minisignKey();
  const otherKey = minisignKey();
  let home: string;
  let token: string;
  let bridge: BridgeProcess;
  let browser: Browser;
  let origin: string;
  let feedServer: Server;
  let signer = key;
  const feed = JSON.stringify({
    version: "9.0.0",
    notes: "- Faster **start**\n- <b>markup</b> stays text",
    date: "2026-12-01T10:00:00Z",
    notes_i18n: {},
    url: "http://127.0.0.1:9/quorvel",
    signature: key.sign("not downloaded in this test"),
  });

  beforeAll(async () => {
    home = mkdtempSync(path.join(tmpdir(), "quorvel-update-live-"));
    writeDoneConfig(home, "base");
    feedServer = createServer((req, res) => {
      if (req.url === "/feed.json") res.writeHead(200).end(feed);
      else if (req.url === "/feed.json.minisig") res.writeHead(200).end(signer.sign(feed));
      else res.writeHead(404).end();
    });
    await new Promise<void>((resolve) => feedServer.listen(0, "127.0.0.1", resolve));
    const feedPort = (feedServer.address() as { port: number }).port;
    token = randomBytes(24).toString("base64url");
    browser = await launch({ timezoneId: BRIDGE_TIMEZONE_ID });
    bridge = BridgeProcess.start(home, token, copySite(home), {
      QUORVEL_UPDATE_FEED: `http://127.0.0.1:${feedPort}/feed.json`,
      QUORVEL_UPDATE_KEY: key.line,
    });
    const { port } = (await bridge.waitFor((l) => typeof l.port === "number", "its port")) as { port: number };
    origin = `http://127.0.0.1:${port}`;
  });

  afterAll(async () => {
    await browser?.close();
    if (bridge) expect(await bridge.stop()).toBe(0);
    await new Promise<void>((resolve) => (feedServer ? feedServer.close(() => resolve()) : resolve()));
    rmSync(home, { recursive: true, force: true });
  });

  async function checkNow() {
    const page = await browser.context.newPage();
    await page.goto(`${origin}/index.html#bridge=${token}`);
    await page.waitForFunction(() => document.querySelector("qv-app")?.getAttribute("data-state") === "started");
    await page.locator('.qv-rail-foot [data-act="settings"]').click();
    await page.locator('dialog.qv-settings-dialog [data-act="update-check"]').click();
    return page;
  }

  it("shows the banner for a signed feed, with its notes as text", async () => {
    signer = key;
    const page = await checkNow();
    await page.keyboard.press("Escape");
    const banner = page.locator("qv-update-banner");
    await expect.poll(() => banner.locator(".qv-update-title").textContent()).toBe("Quorvel 9.0.0 is available");
    expect(await banner.locator(".qv-update-notes li").allTextContents()).toEqual(["Faster start", "<b>markup</b> stays text"]);
    await page.close();
  });

  it("reports a feed signed with another key as a failed check, with no banner", async () => {
    signer = otherKey;
    const page = await checkNow();
    await expect.poll(() => page.locator('[data-field="update-row"] .qv-set-hint--danger').textContent()).toBe(
      "Couldn't check for updates. Are you online?",
    );
    expect(await page.locator("qv-update-banner").isHidden()).toBe(true);
    await page.close();
  });
});
