// The shared helpers of the speech-model views: the language setting's text, the languages a
// model can be limited to, speed verdicts and sentences, a row's speed line and the hub file
// chosen first.

import { describe, expect, it } from "vitest";
import type { HubFile, SpeedResult } from "../src/backend/types";
import {
  addLanguage, benchmarkFraction, formatLanguages, languageSummary, languagesForModel, parseLanguages, preferredFile,
  removeLanguage, speedRowHtml, speedText, speedVerdict, type ModelSpeed,
} from "../src/models/speech_models";

const result = (real_time_factor: number, audio_secs = 10.42, timed_out = false): SpeedResult => ({
  real_time_factor, audio_secs, timed_out,
});

describe("the language setting", () => {
  it.each([
    ["de, en ,de", ["de", "en"]],
    ["de,auto", []],
    ["auto,de", []],
    ["", []],
    [",,fr,", ["fr"]],
    [null, []],
  ])("parses %j as %j", (text, codes) => {
    expect(parseLanguages(text)).toEqual(codes);
  });

  it.each([
    ["adding to auto", addLanguage("auto", "en"), "en"],
    ["adding a code already there keeps its place", addLanguage("de,en", "de"), "de,en"],
    ["adding appends", addLanguage("de", "en"), "de,en"],
    ["removing the last code", removeLanguage("de", "de"), "auto"],
    ["removing one of several", removeLanguage("de,en,fr", "en"), "de,fr"],
    ["an empty list", formatLanguages([]), "auto"],
  ])("%s", (_name, got, want) => {
    expect(got).toBe(want);
  });

  it("offers Cantonese only to the large-v3 family, sorted by name in the interface language", () => {
    expect(languagesForModel("large-v3")).toHaveLength(100);
    expect(languagesForModel("large-v3-turbo")).toHaveLength(100);
    const small = languagesForModel("small");
    expect(small).toHaveLength(99);
    expect(small.some((l) => l.code === "yue")).toBe(false);
    const names = small.map((l) => l.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
    expect(small.find((l) => l.code === "jw")!.name).toBe("Javanese");
  });

  it("summarises the setting in the interface language", () => {
    expect(languageSummary("de,en")).toBe("German, English");
    expect(languageSummary("auto")).toBe("Auto-detect");
  });
});

describe("speed", () => {
  it.each([
    [0.49, "fast"],
    [0.5, "tight"],
    [0.99, "tight"],
    [1, "slow"],
  ])("a factor of %d is %s", (rtf, verdict) => {
    expect(speedVerdict(rtf)).toBe(verdict);
  });

  it.each([
    ["tested only", null, result(0.21), "Speed test: 0.21× real time · keeps up easily"],
    ["tested only, timed out", null, result(1.44, 10.42, true), "Stopped after 15 s · too slow for this computer, speech will be lost"],
    ["live only", result(0.62, 30), null, "Live: 0.62× real time · may fall behind in long stretches of speech"],
    ["live wins the verdict", result(0.3, 30), result(1.2), "Live: 0.3× real time, speed test 1.2× · keeps up easily"],
    ["live with a timed-out test", result(0.3, 30), result(1.44, 10.42, true), "Live: 0.3× real time, speed test stopped after 15 s · keeps up easily"],
  ])("%s", (_name, live, tested, sentence) => {
    expect(speedText(live, tested)?.sentence).toBe(sentence);
  });

  it("writes a factor with at most two significant digits", () => {
    expect(speedText(null, result(0.12345))?.sentence).toBe("Speed test: 0.12× real time · keeps up easily");
    expect(speedText(null, null)).toBeNull();
  });

  const speed = (s: Partial<ModelSpeed>): ModelSpeed => ({ tested: null, testing: null, failed: false, live: null, clock: null, ...s });
  const text = (html: string) => {
    const div = document.createElement("div");
    div.innerHTML = html;
    return div.textContent;
  };

  it.each([
    ["a live figure over 9.9 s of audio is not shown", speed({ live: result(0.3, 9.9) }), true, ""],
    ["at 10 s it is", speed({ live: result(0.3, 10) }), true, "Live: 0.3× real time · keeps up easily"],
    ["only on the active row", speed({ live: result(0.3, 10) }), false, ""],
    ["a failed test", speed({ failed: true, tested: result(0.2) }), true, "The speed test failed. Try again, or pick another model."],
  ])("%s", (_name, s, active, want) => {
    expect(text(speedRowHtml(s, active, false, ""))).toBe(want);
  });

  it("shows the loading text until the model has loaded, then the cap", () => {
    expect(text(speedRowHtml(speed({ testing: "tiny" }), false, true, "<b>x</b>"))).toBe("Loading the model…");
    const html = speedRowHtml(speed({ testing: "tiny", clock: { startedAt: 0, capSecs: 15 } }), false, true, "<b>x</b>");
    expect(text(html)).toBe("Testing, up to 15 s…");
    expect(html).toContain('data-field="benchmark-progress"');
    expect(html).not.toContain("<b>x</b>");
  });

  it("lights the verdict with its words as the light's name", () => {
    const div = document.createElement("div");
    div.innerHTML = speedRowHtml(speed({ tested: result(1.5) }), false, false, '<button data-benchmark="x"></button>');
    const light = div.querySelector(".qv-model-light")!;
    expect(light.className).toBe("qv-model-light qv-model-light--slow");
    expect(light.getAttribute("aria-label")).toBe("too slow for this computer, speech will be lost");
    expect(div.querySelector("[data-benchmark]")).not.toBeNull();
  });

  it.each([
    [0, 0],
    [7_500, 0.5],
    [7_777, 0.52],
    [40_000, 1],
  ])("the bar %d ms into a 15 s test is %d full", (elapsed, fraction) => {
    expect(benchmarkFraction({ startedAt: 1_000, capSecs: 15 }, 1_000 + elapsed)).toBe(fraction);
  });
});

describe("the preferred hub file", () => {
  const file = (path: string, quantization: string, size_mb: number): HubFile => ({
    path, quantization, size_mb, architecture: "small", multilingual: true,
  });
  it.each([
    ["q5_1 before q8_0", [file("a", "q8_0", 200), file("b", "q5_1", 300)], "b"],
    ["q5_0 before q5_1", [file("a", "q5_1", 100), file("b", "q5_0", 300)], "b"],
    ["without a preferred one, the smallest", [file("a", "f16", 500), file("b", "q4_0", 90), file("c", "q6_k", 90)], "b"],
    ["one file", [file("a", "f32", 900)], "a"],
  ])("%s", (_name, files, path) => {
    expect(preferredFile(files)?.path).toBe(path);
  });
  it("none without files", () => expect(preferredFile([])).toBeNull());
});
