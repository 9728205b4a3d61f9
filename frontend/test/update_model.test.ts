// When the page looks for updates (on a fake clock), which notes it offers and keeps, Later, and a
// download that fails or reports no total.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Backend } from "../src/backend/backend";
import type { DownloadProgress, UpdateInfo } from "../src/backend/updates";
import type { FrontendEvent } from "../src/backend/types";
import {
  FIRST_CHECK_DELAY, LAST_CHECK_KEY, NOTES_KEY_PREFIX, QUIET_CHECK_MIN_GAP, QUIET_CHECK_PERIOD, UpdateModel,
  type UpdateOptions,
} from "../src/models/update_model";

class MemoryStorage {
  readonly map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const HOUR = 3_600_000;
const update = (version: string, notes = "", notes_i18n: UpdateInfo["notes_i18n"] = {}): UpdateInfo => ({
  version, notes, notes_i18n, date: null,
});

function setup(opts: Partial<UpdateOptions> = {}, offered: () => UpdateInfo | null = () => update("1.1.0", "- Faster")) {
  const storage = new MemoryStorage();
  const tracked: FrontendEvent[] = [];
  const backend = {
    getAppVersion: vi.fn(async () => "1.0.0"),
    checkForUpdate: vi.fn(async () => offered()),
    downloadAndInstallUpdate: vi.fn(async () => {}),
    relaunchApp: vi.fn(async () => {}),
  } as unknown as Backend & { checkForUpdate: ReturnType<typeof vi.fn>; downloadAndInstallUpdate: ReturnType<typeof vi.fn> };
  const model = new UpdateModel(backend, {
    language: () => "de",
    track: (e) => tracked.push(e),
    storeInstall: () => false,
    storage: storage as unknown as Storage,
    ...opts,
  });
  return { model, backend, storage, tracked };
}

describe("quiet checks", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2025, 2, 3, 9, 0));
  });
  afterEach(() => vi.useRealTimers());

  it("go to the feed 15 s after start, then at most once a day though they run every 6 hours", async () => {
    const { model, backend, storage } = setup();
    await model.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY - 1);
    expect(backend.checkForUpdate).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.checkForUpdate).toHaveBeenCalledTimes(1);
    expect(Number(storage.getItem(LAST_CHECK_KEY))).toBe(Date.now());
    expect(model.phase).toBe("available");
    // The ticks at 6, 12, 18 and 24 hours all come less than a day after the check at 15 s.
    await vi.advanceTimersByTimeAsync(4 * QUIET_CHECK_PERIOD);
    expect(backend.checkForUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(QUIET_CHECK_PERIOD);
    expect(backend.checkForUpdate).toHaveBeenCalledTimes(2);
    model.stop();
  });

  it.each([
    ["a check an hour ago", () => String(Date.now() - HOUR), 0],
    ["a check a day ago", () => String(Date.now() - QUIET_CHECK_MIN_GAP), 1],
    ["an unreadable mark", () => "soon", 1],
  ])("after a restart with %s reach the feed %d times", async (_name, mark, times) => {
    const { model, backend, storage } = setup();
    storage.setItem(LAST_CHECK_KEY, mark());
    await model.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY);
    expect(backend.checkForUpdate).toHaveBeenCalledTimes(times);
    model.stop();
  });

  it("record the attempt before a check that fails, and change nothing", async () => {
    const { model, backend, storage } = setup();
    backend.checkForUpdate.mockRejectedValueOnce("offline");
    await model.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY);
    expect(storage.getItem(LAST_CHECK_KEY)).toBe(String(Date.now()));
    expect(model.phase).toBe("idle");
    model.stop();
  });

  it.each([
    ["a store install", { storeInstall: () => true }],
    ["a development build", { isDev: true }],
    ["automatic checks off", { autoCheck: false }],
  ])("never run for %s", async (_name, opts) => {
    const { model, backend } = setup(opts);
    await model.start();
    await vi.advanceTimersByTimeAsync(2 * QUIET_CHECK_MIN_GAP);
    expect(backend.checkForUpdate).not.toHaveBeenCalled();
    model.stop();
  });
});

describe("the offer", () => {
  it("a user check always reaches the feed, and a failed one is an error", async () => {
    const { model, backend, storage } = setup();
    storage.setItem(LAST_CHECK_KEY, String(Date.now()));
    backend.checkForUpdate.mockRejectedValueOnce("offline");
    await model.checkNow();
    expect(model.phase).toBe("error");
    await model.checkNow();
    expect(model.phase).toBe("available");
  });

  it("a store install's check button does nothing", async () => {
    const { model, backend } = setup({ storeInstall: () => true });
    await model.checkNow();
    expect(backend.checkForUpdate).not.toHaveBeenCalled();
    expect(model.phase).toBe("idle");
  });

  it.each([
    ["the interface language's notes", update("2.0.0", "- general", { de: { notes: "- deutsch", changelog_path: "/de/2.0" } }), ["deutsch"], "https://quorvel.app/de/2.0"],
    ["empty notes in the language fall back to the general ones", update("2.0.0", "- general", { de: { notes: "", changelog_path: "/de/2.0" } }), ["general"], "https://quorvel.app/changelog"],
    ["no notes at all: no list, the changelog page", update("2.0.0"), [], "https://quorvel.app/changelog"],
  ])("%s", async (_name, offered, items, history) => {
    const { model } = setup({}, () => offered);
    await model.checkNow();
    expect(model.availableNotes).toEqual(items);
    expect(model.historyUrl).toBe(history);
  });

  it("keeps the offered notes and shows them after the update, with the stored changelog path", async () => {
    const first = setup({}, () => update("1.0.0", "- **New** `flag`", { de: { notes: "- **Neu** <b>", changelog_path: "/de/1.0" } }));
    await first.model.checkNow();
    expect(JSON.parse(first.storage.getItem(`${NOTES_KEY_PREFIX}1.0.0`)!)).toEqual({ notes: "- **Neu** <b>", changelog_path: "/de/1.0" });
    const after = setup({ storage: first.storage as unknown as Storage }, () => null);
    await after.model.start();
    await after.model.checkNow();
    expect(after.model.shownNotes).toEqual({ version: "1.0.0", items: ["<strong>Neu</strong> &lt;b&gt;"] });
    expect(after.model.historyUrl).toBe("https://quorvel.app/de/1.0");
    after.model.stop();
  });

  it.each([
    ["not JSON", "{"],
    ["notes that are no text", JSON.stringify({ notes: 5 })],
    ["a changelog path to another site", JSON.stringify({ notes: "- x", changelog_path: "//evil.example/x" })],
  ])("reads stored notes that are %s safely", (_name, raw) => {
    const { model, storage } = setup();
    storage.setItem(`${NOTES_KEY_PREFIX}1.0.0`, raw);
    const notes = model.storedNotes("1.0.0");
    expect(notes === null || notes.changelog_path === null).toBe(true);
  });

  it("after Later, the same version stays hidden and a newer one shows again", async () => {
    let version = "1.1.0";
    const { model, tracked } = setup({}, () => update(version));
    await model.checkNow();
    model.dismiss();
    await model.checkNow();
    expect(model.dismissed).toBe(true);
    version = "1.2.0";
    await model.checkNow();
    expect(model.dismissed).toBe(false);
    expect(tracked).toEqual([
      { name: "update_offered", version: "1.1.0" },
      { name: "update_offered", version: "1.1.0" },
      { name: "update_offered", version: "1.2.0" },
    ]);
  });
});

describe("installing", () => {
  it("passes progress on, ends ready, and reports the start", async () => {
    const { model, tracked, backend } = setup();
    await model.checkNow();
    const seen: DownloadProgress[] = [];
    model.onProgress = (p) => seen.push(p);
    backend.downloadAndInstallUpdate.mockImplementationOnce(async (onProgress: (p: DownloadProgress) => void) => {
      onProgress({ downloaded: 10, total: 0 });
      onProgress({ downloaded: 20, total: 40 });
    });
    const done = model.downloadAndInstall();
    expect(model.phase).toBe("downloading");
    await done;
    expect(seen).toEqual([{ downloaded: 10, total: 0 }, { downloaded: 20, total: 40 }]);
    expect(model.phase).toBe("ready");
    expect(tracked.at(-1)).toEqual({ name: "update_started", version: "1.1.0" });
  });

  it("goes back to the offer when the install fails, and may be tried again", async () => {
    const { model, backend } = setup();
    await model.checkNow();
    backend.downloadAndInstallUpdate.mockRejectedValueOnce("the update's signature does not match");
    await model.downloadAndInstall();
    expect(model.phase).toBe("available");
    expect(model.installOp.error).toBe("the update's signature does not match");
    await model.downloadAndInstall();
    expect(model.phase).toBe("ready");
  });
});
