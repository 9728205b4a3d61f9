// The page's message transport against the reference shell side, the event subscriptions, and
// the updater flow through a transport.

import { describe, expect, it, vi } from "vitest";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents } from "../src/backend/events";
import { FakeBackend } from "../src/backend/fake/fake_backend";
import { serveMessages } from "../src/backend/fake/wire";
import { MessageTransport, type PageMessage, type ShellMessage } from "../src/backend/message_transport";
import { bridgeToken, webViewTransport } from "../src/backend/providers";
import { Channel } from "../src/backend/transport";
import { cleanNotesI18n, releaseNoteLines } from "../src/backend/updates";

function wired(fake = new FakeBackend()) {
  const sent: ShellMessage[] = [];
  let page: MessageTransport;
  const shell = serveMessages(fake, (m) => {
    sent.push(m);
    page.receive(m);
  });
  page = new MessageTransport((m) => shell(JSON.parse(JSON.stringify(m))));
  return { fake, page, sent };
}

describe("message transport", () => {
  it("carries results, rejection texts and events both ways", async () => {
    const { fake, page } = wired();
    const backend = createBackend(page);
    const events = createBackendEvents(page);
    expect((await backend.getConfig()).mcp_port).toBe(8730);
    await expect(backend.editSpan("x", "Title", null)).rejects.toBe("bad span id: x");
    await expect(page.invoke("nope", {})).rejects.toBe("Command nope not found");

    const lines: string[] = [];
    const changed = vi.fn();
    const stopLines = await events.onTranscriptLine((l) => lines.push(l.text));
    await events.onSpansChanged(changed);
    fake.emit("transcript:line", { t: "2025-01-01T10:00:00+01:00", d: 1, text: "one", lang: null });
    fake.emit("spans:changed", null);
    expect(lines).toEqual(["one"]);
    expect(changed).toHaveBeenCalledWith();
    await stopLines();
    fake.emit("transcript:line", { t: "2025-01-01T10:00:01+01:00", d: 1, text: "two", lang: null });
    expect(lines).toEqual(["one"]);
    expect(fake.listenerCount("transcript:line")).toBe(0);
  });

  it("hands a handler the events the shell sends before answering its listen", async () => {
    const sent: PageMessage[] = [];
    const page = new MessageTransport((m) => sent.push(m));
    const got: unknown[] = [];
    const listening = page.listen("spans:changed", (p) => got.push(p));
    const ask = sent[0] as Extract<PageMessage, { type: "listen" }>;
    page.receive({ type: "event", event: "spans:changed", payload: 1 });
    page.receive({ type: "result", id: ask.id, ok: true, value: 7 });
    expect(await listening).toBe(7);
    page.receive({ type: "event", event: "spans:changed", payload: 2 });
    expect(got).toEqual([1, 2]);

    const refused = page.listen("spans:changed", () => got.push("refused"));
    page.receive({ type: "result", id: (sent[1] as { id: number }).id, ok: false, error: "no" });
    await expect(refused).rejects.toBe("no");
    page.receive({ type: "event", event: "spans:changed", payload: 3 });
    expect(got).toEqual([1, 2, 3]);
  });

  it("puts channel messages back in order and drops them after the end marker", () => {
    const got: number[] = [];
    const ended = vi.fn();
    const ch = new Channel<number>((n) => got.push(n));
    ch.onEnd = ended;
    ch.deliver(2, 30);
    ch.deliver(0, 10);
    expect(got).toEqual([10]);
    ch.deliver(1, 20);
    expect(got).toEqual([10, 20, 30]);
    ch.deliver(3, undefined, true);
    ch.deliver(4, 50);
    expect(got).toEqual([10, 20, 30]);
    expect(ended).toHaveBeenCalledOnce();
  });

  it("fails open and later calls with one text once the connection is gone", async () => {
    const page = new MessageTransport(() => {});
    const open = page.invoke("get_config", {});
    page.shutDown("the backend bridge is closed");
    await expect(open).rejects.toBe("the backend bridge is closed");
    await expect(page.invoke("get_config", {})).rejects.toBe("the backend bridge is closed");
  });

  it("takes web-view answers from each message's reply and events from the receive hook", async () => {
    // The shell's side as WebKit offers it: postMessage answers with a promise of the reply.
    const fake = new FakeBackend();
    let win = {} as Window;
    const replies: Promise<unknown>[] = [];
    const handler = {
      postMessage(text: unknown) {
        const message = JSON.parse(text as string) as PageMessage;
        if (message.type === "invoke" && message.cmd === "crash") {
          const failed = Promise.reject(new Error("this page may not call the backend"));
          replies.push(failed.catch(() => null));
          return failed;
        }
        const reply = new Promise<string>((resolve) => {
          const shell = serveMessages(fake, (m) => {
            if (m.type === "result") resolve(JSON.stringify(m));
            else win.__QUORVEL_RECEIVE__!(JSON.stringify(m));
          });
          shell(message);
        });
        replies.push(reply);
        return reply;
      },
    };
    win = { webkit: { messageHandlers: { quorvel: handler } } } as unknown as Window;
    const page = webViewTransport(win)!;
    const backend = createBackend(page);
    expect((await backend.getConfig()).mcp_port).toBe(8730);
    await expect(backend.editSpan("x", "Title", null)).rejects.toBe("bad span id: x");
    await expect(page.invoke("crash", {})).rejects.toBe("this page may not call the backend");
    const changed = vi.fn();
    await createBackendEvents(page).onSpansChanged(changed);
    fake.emit("spans:changed", null);
    expect(changed).toHaveBeenCalledTimes(1);
    await Promise.all(replies);
  });

  it.each([
    ["#bridge=abcdefghijklmnop0123", "abcdefghijklmnop0123"],
    ["#bridge=short", null],
    ["#bridge=bad%20token%20with%20spaces", null],
    ["#other=1", null],
    ["", null],
  ])("reads the bridge token from %j", (hash, token) => {
    expect(bridgeToken(hash)).toBe(token);
  });
});

describe("updates", () => {
  it("cleans per-language notes", () => {
    expect(
      cleanNotesI18n({
        de: { notes: "Neu", changelog_path: "/de/changelog" },
        pt: { notes: "Novo", changelog_path: "//evil.example/x" },
        "zh-Hans": { notes: "新" },
        fr: { notes: "Nouveau", changelog_path: "https://example.com/fr" },
        it: { changelog_path: "/it" },
        es: null,
      }),
    ).toEqual({
      de: { notes: "Neu", changelog_path: "/de/changelog" },
      pt: { notes: "Novo", changelog_path: null },
      fr: { notes: "Nouveau", changelog_path: null },
    });
    expect(cleanNotesI18n([{ notes: "x" }])).toEqual({});
    expect(cleanNotesI18n(null)).toEqual({});
  });

  it.each([
    ["Intro line\n- **Bold** thing\n- a `code` bit", ["<strong>Bold</strong> thing", "a <code>code</code> bit"]],
    ["First line\n\n  second line  ", ["First line second line"]],
    ["a < b and **x** **y**", ["a &lt; b and <strong>x</strong> <strong>y</strong>"]],
    ["\n \n", []],
  ])("turns %j into bullets", (text, bullets) => {
    expect(releaseNoteLines(text)).toEqual(bullets);
  });

  it("closes the held update before checking again and installs the newer one with progress", async () => {
    const fake = new FakeBackend({ update: { version: "1.2.0", body: "- x", raw_json: { notes_i18n: [] }, chunks: [5, 7] } });
    const backend = createBackend(fake);
    expect(await backend.checkForUpdate()).toEqual({ version: "1.2.0", notes: "- x", notes_i18n: {}, date: null });
    fake.update = { version: "1.3.0", content_length: 12, chunks: [5, 7] };
    expect((await backend.checkForUpdate())?.version).toBe("1.3.0");
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "plugin:updater|check", "plugin:resources|close", "plugin:updater|check",
    ]);
    const progress: unknown[] = [];
    await backend.downloadAndInstallUpdate((p) => progress.push(p));
    expect(progress).toEqual([{ downloaded: 5, total: 12 }, { downloaded: 12, total: 12 }]);
    await expect(backend.downloadAndInstallUpdate(() => {})).rejects.toThrow("checkForUpdate found no pending update");
  });

  it("reports a total of 0 when the feed gives no length", async () => {
    const fake = new FakeBackend({ update: { version: "2.0.0", chunks: [3, 4] } });
    const backend = createBackend(fake);
    await backend.checkForUpdate();
    const progress: unknown[] = [];
    await backend.downloadAndInstallUpdate((p) => progress.push(p));
    expect(progress).toEqual([{ downloaded: 3, total: 0 }, { downloaded: 7, total: 0 }]);
  });

  it("works the same through the message transport", async () => {
    const { page } = wired(new FakeBackend({ update: { version: "3.0.0", content_length: 9, chunks: [4, 5] } }));
    const backend = createBackend(page);
    await backend.checkForUpdate();
    const progress: unknown[] = [];
    await backend.downloadAndInstallUpdate((p) => progress.push(p));
    expect(progress).toEqual([{ downloaded: 4, total: 9 }, { downloaded: 9, total: 9 }]);
    expect(await backend.getAppVersion()).toBe("0.1.0");
  });
});

describe("shell helpers and usage hooks", () => {
  it("never reject, and log the failures they swallow", async () => {
    const { copyText, openExternalUrl, setShellTransport } = await import("../src/backend/shell_helpers");
    const { makeDocUsage, makeTrackUsage } = await import("../src/backend/usage");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = new FakeBackend();
    setShellTransport(fake);
    await openExternalUrl("https://example.com/docs");
    await openExternalUrl("file:///etc/passwd");
    expect(error).toHaveBeenCalledWith("failed to open external url", "Not allowed to open url file:///etc/passwd");
    fake.fail("plugin:clipboard-manager|write_text", "clipboard busy");
    const writeText = vi.fn().mockRejectedValue(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await copyText("hello");
    expect(writeText).toHaveBeenCalledWith("hello");
    expect(error).toHaveBeenCalledWith("clipboard write failed", expect.any(Error));

    const backend = createBackend(fake);
    fake.fail("usage_event", "sharing is off", Infinity);
    fake.fail("usage_count", "sharing is off", Infinity);
    const track = makeTrackUsage(backend);
    expect(track({ name: "update_offered", version: "1.2.0" })).toBeUndefined();
    makeDocUsage(backend, track).modeChanged("edit");
    makeDocUsage(backend, track).opened();
    await new Promise((r) => setTimeout(r, 5));
    expect(fake.calls.filter((c) => c.cmd.startsWith("usage_")).map((c) => c.args)).toEqual([
      { event: { name: "update_offered", version: "1.2.0" } },
      { event: { name: "doc_mode_changed", mode: "edit" } },
      { counter: "doc_opened" },
    ]);
    error.mockRestore();
  });
});
