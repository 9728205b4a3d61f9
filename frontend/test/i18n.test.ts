import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  PLURAL_CATEGORIES, PLURAL_FAMILIES, SUPPORTED_UI_LANGUAGES, normalizeLanguage, suggestedLanguages, type UiLanguage,
} from "../src/i18n/languages";
import {
  defaultSpanTitle, formatDuration, formatNumber, languageAutonym, languageName, translate, translatePlural,
} from "../src/i18n/format";
import { currentLocale, loadUiLanguage, resetUiLanguage, systemUiLanguage, type LocaleLoader } from "../src/i18n/runtime";

const POLISH = {
  "transcript.lines.one": "{count} linia",
  "transcript.lines.few": "{count} linie",
  "transcript.lines.many": "{count} linii",
  "transcript.lines.other": "{count} linii (other)",
  "stream.tools.used.other": "użyto {count} narzędzi",
  "dialog.close": "Zamknij",
};
const fixture = (texts: Record<string, string>): LocaleLoader => async () => ({ default: texts });
const loaders: Record<string, LocaleLoader> = {
  "./locales/pl.json": fixture(POLISH),
  "./locales/nb.json": fixture({ "dialog.close": "Lukk" }),
  "./locales/de.json": fixture({ "dialog.close": "Schließen" }),
  "./locales/fr.json": () => Promise.reject(new Error("chunk failed")),
};

afterEach(() => resetUiLanguage());

describe("choosing the interface language", () => {
  it.each([
    ["system", "nn-NO", "Lukk", "nn-NO", "nb"],
    ["system", "no-NO", "Lukk", "no-NO", "nb"],
    ["nb", "en-US", "Lukk", "nb-US", "nb"],
    ["de", "en-US", "Schließen", "de-US", "de"],
    ["de", "de-CH", "Schließen", "de-CH", "de"],
    ["de", "en", "Schließen", "de", "de"],
    ["system", "ja-JP", "Close", "en-JP", "en"],
    ["system", "en-GB", "Close", "en-GB", "en"],
    ["xx", "de-AT", "Schließen", "de-AT", "de"],
    ["fr", "fr-FR", "Close", "en-FR", "en"],
    ["system", "not a tag!", "Close", "en", "en"],
  ])("setting %s on a system in %s reads %j with locale %s, the page in %s", async (setting, systemTag, close, locale, lang) => {
    document.documentElement.lang = "xx";
    await loadUiLanguage(setting, { systemTag, loaders });
    expect(translate("dialog.close")).toBe(close);
    expect(currentLocale()).toBe(locale);
    // Screen readers, hyphenation and spelling follow the page's language.
    expect(document.documentElement.lang).toBe(lang);
  });

  it.each([
    ["pt-BR", "pt"], ["nn_NO", "nb"], ["DE", "de"], ["no", "nb"], ["zh-Hant-TW", "zh"],
  ])("normalizes %s to %s", (tag, code) => expect(normalizeLanguage(tag)).toBe(code));

  it("follows a supported system language and falls back to English otherwise", () => {
    expect(systemUiLanguage("de-AT")).toBe("de");
    expect(systemUiLanguage("ja-JP")).toBe("en");
  });

  it("lists the 38 languages with English first", () => {
    expect(SUPPORTED_UI_LANGUAGES).toHaveLength(38);
    expect(SUPPORTED_UI_LANGUAGES[0]).toBe("en");
  });
});

describe("texts", () => {
  it("fills placeholders only when given parameters", () => {
    expect(translate("update.available", { version: "1.2.3" })).toBe("Quorvel 1.2.3 is available");
    expect(translate("update.available")).toBe("Quorvel {version} is available");
    expect(translate("tray.quit", { unused: 1 })).toBe("Quit");
    expect(translate("no.such.key")).toBe("no.such.key");
    expect(translate("transcript.pause.forMinutes", { min: "15" })).toBe("For 15 minutes");
  });

  it.each([
    [1, "1 line"], [0, "0 lines"], [2, "2 lines"], [1234, "1,234 lines"],
  ])("counts %i English lines as %j", (n, text) => {
    expect(translatePlural("transcript.lines", n)).toBe(text);
  });

  it("uses the locale's plural forms and its own other form where a category is missing", async () => {
    await loadUiLanguage("pl", { systemTag: "pl-PL", loaders });
    expect([2, 5, 22, 1].map((n) => translatePlural("transcript.lines", n))).toEqual([
      "2 linie", "5 linii", "22 linie", "1 linia",
    ]);
    // pl has no "few" for stream.tools.used: its own "other", not English.
    expect(translatePlural("stream.tools.used", 3)).toBe("użyto 3 narzędzi");
    // A family the locale lacks entirely is English's, laid under the locale.
    expect(translatePlural("stream.tools.read", 1)).toBe("read a file");
    expect(translatePlural("stream.tools.read", 3)).toBe("read 3 files");
    expect(translatePlural("transcript.lines", 5, { count: "five" })).toBe("five linii");
  });

  it.each([
    ["10:00:00", "11:00:30", "1h"],
    ["10:00:00", "10:02:05", "2m 5s"],
    ["10:00:00", "12:07:00", "2h 7m"],
    ["10:00:00", "10:00:00", "0s"],
    ["10:05:00", "10:00:00", "0s"],
    ["10:00:00", "10:01:00", "1m"],
  ])("formats %s to %s as %s", (a, b, text) => {
    const at = (t: string) => `2025-03-01T${t}+00:00`;
    expect(formatDuration(at(a), at(b))).toBe(text);
  });

  it("names languages and titles spans", () => {
    expect(languageName("jw")).toBe("Javanese");
    expect(languageName("de")).toBe("German");
    expect(languageAutonym("de")).toBe("Deutsch");
    expect(languageAutonym("!!")).toBe("!!");
    expect(formatNumber(1234.5)).toBe("1,234.5");
    const start = new Date(2025, 2, 1, 9, 5).getTime();
    const end = new Date(2025, 2, 1, 10, 30).getTime();
    expect(defaultSpanTitle(start, end)).toBe("Mar 1, 2025, 09:05 AM – 10:30 AM");
  });
});

describe("suggested transcription languages", () => {
  it.each([
    [["de-AT", "de", "fr-FR"], "de,fr,en"],
    [["en-US"], "auto"],
    [["pt-BR", "es", "it", "fr"], "pt,es,it"],
    [["nb-NO"], "no,en"],
    [["en-GB", "en-US"], "auto"],
    [["fr", "de", "es", "it"], "fr,de,es"],
    [["ja-JP", "xx"], "ja,en"],
    [["xx-YY"], "auto"],
    [[], "auto"],
    [["fil-PH", "jv"], "tl,jw,en"],
  ])("%j suggests %s", (preferred, text) => {
    expect(suggestedLanguages(preferred)).toBe(text);
  });
});

describe("plural forms in each language", () => {
  // Every form names its category, so the text read tells which form the count picked.
  const forms = (code: UiLanguage): LocaleLoader => fixture(
    Object.fromEntries(PLURAL_CATEGORIES[code].map((c) => [`transcript.lines.${c}`, `${c}: {count}`])),
  );

  it.each<[UiLanguage, number[], string[]]>([
    ["pl", [1, 2, 5, 22, 1234], ["one", "few", "many", "few", "few"]],
    ["cy", [0, 1, 2, 3, 6, 7], ["zero", "one", "two", "few", "many", "other"]],
    ["ga", [0, 1, 2, 3, 7, 11], ["other", "one", "two", "few", "many", "other"]],
    ["mt", [0, 1, 2, 11, 20], ["few", "one", "two", "many", "other"]],
    ["sl", [0, 1, 2, 3, 101, 102], ["other", "one", "two", "few", "one", "two"]],
    ["lv", [0, 1, 2, 11, 21], ["zero", "one", "other", "zero", "one"]],
    ["ru", [1, 3, 5, 21], ["one", "few", "many", "one"]],
  ])("%s counts %j with the forms %j", async (code, counts, categories) => {
    await loadUiLanguage(code, { systemTag: code, loaders: { [`./locales/${code}.json`]: forms(code) } });
    expect(counts.map((n) => translatePlural("transcript.lines", n).split(":")[0])).toEqual(categories);
  });

  it("writes the count with the locale's digit grouping", async () => {
    await loadUiLanguage("pl", { systemTag: "pl-PL", loaders: { "./locales/pl.json": forms("pl") } });
    expect(translatePlural("transcript.lines", 1234)).toBe("few: 1234");
    expect(translatePlural("transcript.lines", 12345).replace(/\s/g, " ")).toBe("many: 12 345");
  });

  // The shipped catalogue, loaded as the page loads it: its own module, by its name.
  it("the shipped Polish catalogue says 2, 5 and 22 lines in its few and many forms", async () => {
    await loadUiLanguage("pl", { systemTag: "pl-PL" });
    const pl = JSON.parse(readFileSync(path.resolve(__dirname, "../src/i18n/locales/pl.json"), "utf8"));
    expect([2, 5, 22].map((n) => translatePlural("transcript.lines", n))).toEqual([
      pl["transcript.lines.few"].replace("{count}", "2"),
      pl["transcript.lines.many"].replace("{count}", "5"),
      pl["transcript.lines.few"].replace("{count}", "22"),
    ]);
  });
});

describe("formatting locale", () => {
  it.each([
    ["de", "en-US", "de-US", "1.234,5"],
    ["system", "nn-NO", "nn-NO", "1 234,5"],
  ])("setting %s on a system in %s formats in %s", async (setting, systemTag, locale, number) => {
    await loadUiLanguage(setting, { systemTag, loaders });
    expect(currentLocale()).toBe(locale);
    // Grouping spaces differ between ICU versions (no-break or narrow no-break).
    expect(formatNumber(1234.5).replace(/\s/g, " ")).toBe(number);
  });
});

describe("plural table", () => {
  // A counted text missing from the families would get only English's one/other in every catalogue.
  it("holds every text the page counts with translatePlural", () => {
    const root = path.resolve(__dirname, "../src");
    const files = readdirSync(root, { recursive: true, encoding: "utf8" }).filter((f) => f.endsWith(".ts"));
    const counted = files.flatMap((f) =>
      [...readFileSync(path.join(root, f), "utf8").matchAll(/translatePlural\(\s*"([^"]+)"/g)].map((m) => m[1]!),
    );
    expect(counted.length).toBeGreaterThan(5);
    for (const family of counted) expect(PLURAL_FAMILIES, family).toContain(family);
  });
});
