// What the views of the speech models share: which languages a model can be limited to, the
// language setting's text ("auto", "de" or "de,en") and its editing, the verdict and sentence of a
// speed figure, a row's speed line, the preferred file of a hub repository.

import type { HubFile, Model, SpeedResult } from "../backend/types";
import { escapeAttr, escapeHtml } from "../core/markup";
import { formatNumber, languageName, translate } from "../i18n/format";
import { WHISPER_LANGUAGES } from "../i18n/languages";
import { currentLocale } from "../i18n/runtime";

export const PARAKEET_LANGUAGES = [
  "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt", "ro",
  "sk", "sl", "es", "sv", "ru", "uk",
] as const;

/** A live figure below this much audio says too little to be shown. */
export const LIVE_SPEED_MIN_AUDIO_SECS = 10;
export const PREFERRED_QUANTIZATIONS = ["q5_0", "q5_1", "q8_0"] as const;

export const MODEL_DESCRIPTION_KEYS: Readonly<Record<string, string>> = {
  tiny: "model.desc.tiny",
  base: "model.desc.base",
  small: "model.desc.small",
  medium: "model.desc.medium",
  "large-v3-turbo": "model.desc.large-v3-turbo",
  "large-v3": "model.desc.large-v3",
  "parakeet-v3": "model.desc.parakeet-v3",
};

export function modelDescription(m: Model): string {
  const key = MODEL_DESCRIPTION_KEYS[m.name];
  if (key) return translate(key);
  return translate(m.multilingual ? "model.desc.multilingual" : "model.desc.englishOnly");
}

/** Why a download failed, as the backend said it; the view that started it offers the retry. */
export function downloadFailedHtml(failed: { name: string; reason: string }): string {
  return escapeHtml(translate("model.downloadFailed", { name: failed.name, reason: failed.reason }));
}

export const isMultilingualWhisper = (m: Model) => m.engine === "whisper" && m.multilingual;
export const fixedLanguagesOf = (m: Model): readonly string[] => (m.engine === "parakeet" ? PARAKEET_LANGUAGES : []);
/** An English-only whisper model takes no language choice. */
export const offersLanguageChoice = (m: Model) => isMultilingualWhisper(m) || fixedLanguagesOf(m).length > 0;

// ---- the language setting ----

/** The codes of the setting in order, without repeats; "auto" anywhere means every language (empty). */
export function parseLanguages(text: string | null | undefined): string[] {
  const out: string[] = [];
  for (const part of (text ?? "").split(",")) {
    const code = part.trim();
    if (code === "auto") return [];
    if (code !== "" && !out.includes(code)) out.push(code);
  }
  return out;
}

export const formatLanguages = (codes: readonly string[]) => (codes.length === 0 ? "auto" : codes.join(","));

export function addLanguage(text: string, code: string): string {
  const codes = parseLanguages(text);
  if (!codes.includes(code)) codes.push(code);
  return formatLanguages(codes);
}

export function removeLanguage(text: string, code: string): string {
  return formatLanguages(parseLanguages(text).filter((c) => c !== code));
}

function collator(): Intl.Collator {
  try {
    return new Intl.Collator(currentLocale(), { sensitivity: "base" });
  } catch {
    return new Intl.Collator("en", { sensitivity: "base" });
  }
}

export interface LanguageOption {
  code: string;
  name: string;
}

/** Display names sorted in the interface language; an unknown code stands for itself. */
export function namedLanguages(codes: readonly string[]): LanguageOption[] {
  const c = collator();
  return codes.map((code) => ({ code, name: languageName(code) })).sort((a, b) => c.compare(a.name, b.name));
}

/** The languages a whisper model can be limited to; Cantonese only for the large-v3 family. */
export function languagesForModel(name: string): LanguageOption[] {
  return namedLanguages(WHISPER_LANGUAGES.filter((code) => code !== "yue" || name.startsWith("large-v3")));
}

export function languageSummary(text: string): string {
  const codes = parseLanguages(text);
  if (codes.length === 0) return translate("lang.auto");
  const names = codes.map(languageName);
  try {
    return new Intl.ListFormat(currentLocale(), { type: "unit", style: "short" }).format(names);
  } catch {
    return names.join(", ");
  }
}

// ---- speed ----

export type SpeedVerdict = "fast" | "tight" | "slow";

export function speedVerdict(rtf: number): SpeedVerdict {
  if (rtf >= 1) return "slow";
  if (rtf >= 0.5) return "tight";
  return "fast";
}

export const verdictWords = (v: SpeedVerdict) => translate(`settings.model.speed.${v}`);

const factor = (rtf: number) => formatNumber(rtf, { maximumSignificantDigits: 2 });
const timedOutSecs = (r: SpeedResult) => formatNumber(Math.round(r.real_time_factor * r.audio_secs));

/** The verdict and the sentence of a model's figures; the live one decides the verdict. */
export function speedText(
  live: SpeedResult | null,
  tested: SpeedResult | null,
): { verdict: SpeedVerdict; sentence: string } | null {
  const shown = live ?? tested;
  if (!shown) return null;
  const verdict = speedVerdict(shown.real_time_factor);
  const words = verdictWords(verdict);
  let sentence: string;
  if (live && tested) {
    sentence = tested.timed_out
      ? translate("settings.model.speed.liveTimedOut", { live: factor(live.real_time_factor), secs: timedOutSecs(tested), verdict: words })
      : translate("settings.model.speed.liveAndTested", {
          live: factor(live.real_time_factor), tested: factor(tested.real_time_factor), verdict: words,
        });
  } else if (live) {
    sentence = translate("settings.model.speed.live", { factor: factor(live.real_time_factor), verdict: words });
  } else {
    sentence = tested!.timed_out
      ? translate("settings.model.speed.timedOut", { secs: timedOutSecs(tested!), verdict: words })
      : translate("settings.model.speed.tested", { factor: factor(tested!.real_time_factor), verdict: words });
  }
  return { verdict, sentence };
}

export interface BenchmarkClock {
  startedAt: number;
  capSecs: number;
}

/** What one model row's speed line is drawn from. */
export interface ModelSpeed {
  tested: SpeedResult | null;
  testing: string | null;
  failed: boolean;
  live: SpeedResult | null;
  clock: BenchmarkClock | null;
}

const speedPart = (text: string, extra = "") =>
  `<span class="qv-model-speed${extra}">${escapeHtml(text)}</span>`;

/** A row's speed line, or "" when it has none. */
export function speedRowHtml(speed: ModelSpeed, isActive: boolean, testingThis: boolean, testButton: string): string {
  const row = (lines: string, button = "") =>
    `<span class="qv-model-speed-row"><span class="qv-model-speed-lines">${lines}</span>${button}</span>`;
  if (testingThis) {
    const text = speed.clock
      ? translate("settings.model.testingFor", { secs: formatNumber(speed.clock.capSecs) })
      : translate("settings.model.loading");
    return row(`<qv-progress-bar narrow data-field="benchmark-progress"></qv-progress-bar>${speedPart(text)}`);
  }
  if (speed.failed) return row(speedPart(translate("settings.model.speed.failed"), " qv-model-speed--failed"), testButton);
  const live = isActive && speed.live && speed.live.audio_secs >= LIVE_SPEED_MIN_AUDIO_SECS ? speed.live : null;
  const text = speedText(live, speed.tested);
  if (text) {
    const words = verdictWords(text.verdict);
    const light =
      `<span class="qv-model-light qv-model-light--${text.verdict}" role="img"` +
      ` aria-label="${escapeAttr(words)}" title="${escapeAttr(words)}"></span>`;
    return row(light + speedPart(text.sentence), testButton);
  }
  return testButton ? row("", testButton) : "";
}

/** The speed-test bar's fill: the share of the cap that has passed, to two decimals. */
export function benchmarkFraction(clock: BenchmarkClock, now: number): number {
  return Math.round(Math.min(1, Math.max(0, (now - clock.startedAt) / (clock.capSecs * 1000))) * 100) / 100;
}

export function paintBenchmarkProgress(root: ParentNode, clock: BenchmarkClock | null, now = Date.now()): void {
  if (!clock) return;
  const bar = root.querySelector('[data-field="benchmark-progress"]')?.closest("qv-progress-bar") as
    | (Element & { fraction: number })
    | null;
  if (bar) bar.fraction = benchmarkFraction(clock, now);
}

/** Runs the speed-test bar's repaint every 100 ms while a test's clock is set. */
export class BenchmarkTicker {
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly paint: () => void) {}

  follow(clock: BenchmarkClock | null): void {
    this.stop();
    if (!clock) return;
    this.paint();
    this.timer = setInterval(this.paint, 100);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}

/** The file the hub journey offers first: by quantization, else the smallest. */
export function preferredFile(files: readonly HubFile[]): HubFile | null {
  for (const q of PREFERRED_QUANTIZATIONS) {
    const f = files.find((x) => x.quantization === q);
    if (f) return f;
  }
  let best: HubFile | null = null;
  for (const f of files) if (!best || f.size_mb < best.size_mb) best = f;
  return best;
}

/** The download bar of a model row: the fraction of bytes, kept while an event has no total. */
export class DownloadFraction {
  value = 0;

  reset(): void {
    this.value = 0;
  }

  take(e: { downloaded: number; total: number | null }): void {
    if (e.total) this.value = e.downloaded / e.total;
  }

  paint(root: ParentNode, name: string | null): void {
    if (!name) return;
    const field = `progress-${name}`;
    const bar = [...root.querySelectorAll("[data-field]")].find((el) => el.getAttribute("data-field") === field);
    const inner = (bar?.querySelector("i") ?? null) as HTMLElement | null;
    if (inner) inner.style.width = `${Math.round(this.value * 100)}%`;
  }
}
