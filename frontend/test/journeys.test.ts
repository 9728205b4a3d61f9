// The step machines of the add-a-model journey and of the first run, over the fake backend.

import { describe, expect, it } from "vitest";
import type { FakeOptions } from "../src/backend/fake/fake_backend";
import type { HubRepo } from "../src/backend/types";
import type { AddModelJourneyModel } from "../src/models/add_model_journey_model";
import type { OnboardingModel } from "../src/models/onboarding_model";
import { settle, startApp } from "./app_fixture";

const file = (path: string, quantization: string, size_mb: number) => ({ path, quantization, size_mb, architecture: "small", multilingual: true });
const repo = (id: string, files: HubRepo["files"]): HubRepo => ({
  id, revision: "r1", license: null, non_commercial: false, base_model: null, languages: [], files,
});
const hub: FakeOptions["hub"] = {
  "a/ready": { kind: "ready", repo: repo("a/ready", [file("big.bin", "f16", 900), file("small.bin", "f32", 300)]) },
  "a/ckpt": {
    kind: "needs_conversion",
    repo: repo("a/ckpt", []),
    conversions: [repo("b/conv", [file("q8.bin", "q8_0", 500), file("q51.bin", "q5_1", 300)])],
    convert: { architecture: "small", quantization: "q5_0", multilingual: true, download_mb: 967, size_mb: 181 },
  },
};

describe("the add-a-model journey", () => {
  async function journey() {
    const app = await startApp({ hub }, { onboarding: false });
    const j = app.get<AddModelJourneyModel>("AddModelJourneyModel");
    j.open();
    const lookUp = async (text: string) => {
      j.draft = text;
      await j.submit();
    };
    return { ...app, j, lookUp };
  }

  it("goes input → files for a ready repo with its smallest file when no preferred quantization is there, and back keeps the text", async () => {
    const { j, lookUp } = await journey();
    await lookUp("  a/ready ");
    expect([j.step, j.file]).toEqual(["files", "small.bin"]);
    j.back();
    expect([j.step, j.draft, j.lookup]).toEqual(["input", "  a/ready ", null]);
  });

  it("goes through the conversions: a copy's q5_1 file, back to the list, then the conversion", async () => {
    const { j, lookUp, fake } = await journey();
    await lookUp("a/ckpt");
    expect(j.step).toBe("conversions");
    j.pickConversion("b/conv");
    expect([j.step, j.file]).toEqual(["files", "q51.bin"]);
    j.back();
    expect(j.step).toBe("conversions");
    j.pickConvert();
    expect(j.step).toBe("convert");
    await j.add();
    expect(fake.calls.filter((c) => c.cmd === "add_hf_conversion").map((c) => c.args)).toEqual([{ repo: "a/ckpt", revision: "r1" }]);
    expect(j.isOpen).toBe(false);
  });

  it("does nothing for blanks, keeps the input step on a failed lookup, and a new opening starts clean", async () => {
    const { j, lookUp, fake } = await journey();
    await lookUp("   ");
    expect(fake.count("hf_lookup")).toBe(0);
    await lookUp("nobody/here");
    expect([j.step, j.lookupOp.error]).toEqual(["input", "Hugging Face has no public model called nobody/here"]);
    j.open();
    expect([j.step, j.draft, j.lookupOp.error]).toEqual(["input", "", null]);
  });
});

describe("the first run", () => {
  async function firstRun(options: FakeOptions) {
    const app = await startApp({ ...options, config: { onboarding_done: false, ...options.config } }, { onboarding: false });
    const ob = app.get<OnboardingModel>("OnboardingModel");
    await ob.open();
    ob.next();
    const events = (name: string) =>
      app.fake.calls.filter((c) => c.cmd === "usage_event").map((c) => c.args.event as { name: string }).filter((e) => e.name === name);
    return { ...app, ob, events };
  }

  it.each([
    ["a result that keeps up moves on at the second press", { real_time_factor: 0.3, audio_secs: 10, timed_out: false }, null, "keeps_up", 2],
    ["a slow result asks for another model", { real_time_factor: 1, audio_secs: 10, timed_out: false }, "large-v3-turbo", "slow", 1],
    ["a timed-out result asks for another model", { real_time_factor: 1.44, audio_secs: 10.42, timed_out: true }, "large-v3-turbo", "timed_out", 1],
  ] as const)("%s", async (_name, speed, tooSlow, verdict, stepAfter) => {
    const { ob, events } = await firstRun({ downloaded: [], speeds: { "large-v3-turbo": speed } });
    await ob.continueFromModel("suggested");
    expect([ob.tested, ob.tooSlow, ob.canContinue]).toEqual(["large-v3-turbo", tooSlow, tooSlow === null]);
    expect(events("onboarding_speed_tested").map((e) => (e as unknown as { verdict: string }).verdict)).toEqual([verdict]);
    await ob.continueFromModel("suggested");
    await settle();
    expect(ob.step).toBe(stepAfter);
  });

  it("takes the saved language over the suggestion, and a parakeet model reports no languages", async () => {
    const { ob, events } = await firstRun({ downloaded: ["parakeet-v3"], config: { whisper_language: "de" } });
    expect(ob.languages).toBe("de");
    ob.choose("parakeet-v3");
    expect(ob.takesLanguage).toBe(false);
    await ob.continueFromModel("all");
    expect(events("onboarding_model_continued")).toEqual([
      expect.objectContaining({ model: "parakeet-v3", languages: null, downloaded: true, models_shown: "all", outcome: "test" }),
    ]);
  });

  it("does not open once done, and an old completion marker only records it", async () => {
    const store = new Map<string, string>([["qv-first-run-completed", "1"]]);
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as unknown as Storage;
    const app = await startApp({ config: { onboarding_done: false } }, { onboarding: false });
    app.c.value("Storage", storage);
    const ob = app.get<OnboardingModel>("OnboardingModel");
    await ob.openIfNeeded();
    await settle();
    expect(ob.active).toBe(false);
    expect(app.fake.calls.filter((c) => c.cmd === "set_config").map((c) => c.args.patch)).toEqual([{ onboarding_done: true }]);
    expect(store.has("qv-first-run-completed")).toBe(false);
  });
});
