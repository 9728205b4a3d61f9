// The catalogue check over every language file, and over small broken catalogues to show it bites.

import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { PLURAL_FAMILIES, SUPPORTED_UI_LANGUAGES } from "../src/i18n/languages";
import { lintCatalogue, lintCatalogueJson, lintPluralTable } from "../src/i18n/lint";

const dir = path.resolve(__dirname, "../src/i18n/locales");
const english = JSON.parse(readFileSync(path.join(dir, "en.json"), "utf8")) as Record<string, string>;
const present = readdirSync(dir).filter((f) => f.endsWith(".json")).map((f) => f.replace(/\.json$/, ""));

// Texts a language rightly keeps as they are in English: a word it spells the same or borrows
// (Agent, Port, Version), and the sample values of git's own fields. Keep each list short; texts
// made only of names, placeholders and punctuation need no entry.
const EVERY_LANGUAGE = ["settings.git.remoteNamePlaceholder", "settings.git.remoteUrlPlaceholder"];
const SAME_AS_ENGLISH: Record<string, readonly string[]> = {
  bs: ["app.rail.model", "settings.mcp.port", "settings.templates.agent", "settings.git.conflictsAgent"],
  ca: [
    "app.rail.model", "app.spansEmpty.agendaTitle", "settings.nav.general", "settings.nav.agents",
    "settings.mcp.port", "settings.templates.agent", "agents.status.error", "doc.mode.label", "doc.front.no",
    "composer.agentsLabel", "settings.git.conflictsAgent",
  ],
  cs: [
    "app.rail.model", "addModel.license", "settings.mcp.port", "settings.templates.agent",
    "settings.git.conflictsAgent",
  ],
  cy: ["app.rail.model", "settings.general.appearanceSystem"],
  da: [
    "app.rail.model", "settings.general.appTitle", "settings.general.appearanceSystem", "settings.general.version",
    "addModel.conversionFiles.one", "addModel.version", "transcript.adHoc.stop", "transcript.pause.action",
    "settings.mcp.port", "settings.templates.agent", "composer.send", "composer.stop", "settings.git.repository",
    "settings.git.conflictsAgent",
  ],
  de: [
    "settings.general.appearanceSystem", "settings.general.version", "addModel.version", "settings.mcp.port",
    "settings.agents.name", "settings.templates.name", "settings.templates.agent", "settings.git.repository",
    "settings.git.branchName", "settings.git.remotesTitle", "settings.git.conflictsAgent",
  ],
  es: ["app.spansEmpty.agendaTitle", "settings.nav.general", "agents.status.error", "doc.front.no"],
  et: ["settings.mcp.port", "settings.templates.agent", "settings.git.conflictsAgent"],
  eu: ["app.spansEmpty.agendaTitle"],
  fr: [
    "settings.nav.transcription", "settings.nav.agents", "settings.general.version", "settings.audio.microphone",
    "addModel.version", "firstRun.perm.mic.title", "transcript.pause.action", "settings.mcp.port",
    "settings.templates.description", "settings.templates.agent", "settings.templates.instructions", "doc.mode.label",
    "composer.agentsLabel", "settings.git.conflictsAgent", "settings.git.conflictsPrompt",
  ],
  ga: ["settings.mcp.port"],
  hr: ["app.rail.model", "settings.templates.agent", "settings.git.conflictsAgent"],
  hu: ["settings.mcp.port"],
  it: [
    "app.spansEmpty.agendaTitle", "settings.general.appTitle", "doc.front.no", "menu.file", "settings.git.repository",
  ],
  lb: [
    "app.spansEmpty.agendaTitle", "settings.general.appTitle", "settings.general.appearanceSystem",
    "settings.mcp.port", "settings.templates.agent", "settings.git.repository", "settings.git.branchName",
    "settings.git.remotesTitle", "settings.git.conflictsAgent",
  ],
  lv: ["addModel.license"],
  mt: ["settings.shortcuts.default", "settings.mcp.port", "settings.git.remotesTitle"],
  nb: [
    "settings.general.appearanceSystem", "transcript.pause.action", "settings.mcp.port", "settings.templates.agent",
    "composer.send", "settings.git.conflictsAgent",
  ],
  nl: [
    "app.rail.model", "update.action.later", "settings.nav.agents", "settings.general.appTitle",
    "spanPanel.transcriptLabel", "settings.templates.agent", "stream.tools.parameters", "composer.agentsLabel",
    "menu.help", "settings.git.repository", "settings.git.branchName", "settings.git.remotesTitle",
    "settings.git.conflictsAgent",
  ],
  pl: ["app.rail.model", "settings.mcp.port", "settings.templates.agent", "settings.git.conflictsAgent"],
  pt: ["app.spansEmpty.agendaTitle", "settings.git.branchName"],
  ro: [
    "app.rail.model", "settings.nav.general", "settings.mcp.port", "settings.templates.agent",
    "settings.git.conflictsAgent",
  ],
  sk: ["app.rail.model", "settings.mcp.port", "settings.templates.agent", "settings.git.conflictsAgent"],
  sl: ["app.rail.model", "settings.templates.agent", "settings.git.conflictsAgent"],
  sq: ["addModel.conversionFiles.one"],
  sv: [
    "settings.general.appTitle", "settings.general.appearanceSystem", "settings.general.version",
    "addModel.conversionFiles.one", "addModel.version", "settings.mcp.port", "settings.templates.agent",
    "settings.git.conflictsAgent",
  ],
};

describe("catalogues", () => {
  it.each(present)("%s passes the check", (code) => {
    const raw = readFileSync(path.join(dir, `${code}.json`), "utf8");
    expect(lintCatalogueJson(code, raw)).toEqual([]);
    expect(lintCatalogue(code, JSON.parse(raw), english, { sameAsEnglish: [...EVERY_LANGUAGE, ...(SAME_AS_ENGLISH[code] ?? [])] })).toEqual([]);
  });

  // COMPLETENESS: fails until the catalogue of every language has landed.
  it("COMPLETENESS: every interface language has its catalogue", () => {
    const missing = SUPPORTED_UI_LANGUAGES.filter((code) => !existsSync(path.join(dir, `${code}.json`)));
    expect(missing, `catalogues missing: ${missing.join(" ")}`).toEqual([]);
  });

  it("holds a file only for an interface language", () => {
    expect(present.filter((code) => !(SUPPORTED_UI_LANGUAGES as readonly string[]).includes(code))).toEqual([]);
  });

  it("English holds one and other for each counted text, under well-formed keys", () => {
    for (const family of PLURAL_FAMILIES) {
      expect(english[`${family}.one`], family).toBeTypeOf("string");
      expect(english[`${family}.other`], family).toBeTypeOf("string");
    }
    for (const key of Object.keys(english)) expect(key).toMatch(/^[a-z][\w-]*(\.[\w-]+)+$/);
  });

  // Forms a native reading found wrong and the glossaries now rule out: a placeholder that a
  // language's grammar would have to change, a word the glossary replaced, a term used for two things.
  it.each<[string, RegExp, string]>([
    ["ga", /\bfaic\b/, "«aon rud», not «faic»"],
    ["ga", /\bi \{language\}/, "«i» eclipses the name it comes before"],
    ["ga", /\bcead a fháil\b/, "consent is «toiliú»"],
    ["mt", /\bbil-\{language\}/, "«bil-» assimilates to the name it comes before"],
    ["cy", /\{count\} model\b/, "a noun after {count} needs its number's mutation"],
    ["hu", /\bkivett\b/, "a checked-out branch is the «aktív ág»"],
    ["el", /\bcloud\b/i, "cloud is «νέφος»"],
  ])("%s has no %s (%s)", (code, form) => {
    const texts = JSON.parse(readFileSync(path.join(dir, `${code}.json`), "utf8")) as Record<string, string>;
    expect(Object.entries(texts).filter(([, text]) => form.test(text)).map(([key]) => key)).toEqual([]);
  });

  it("gives Greek's Save and the Storage section different words", () => {
    const el = JSON.parse(readFileSync(path.join(dir, "el.json"), "utf8")) as Record<string, string>;
    expect(el["settings.nav.storage"]!.startsWith(el["transcript.ab.save"]!)).toBe(false);
  });

  it.each(SUPPORTED_UI_LANGUAGES)("the plural table of %s matches the platform's plural rules", (code) => {
    expect(lintPluralTable(code)).toEqual([]);
  });
});

describe("the catalogue check", () => {
  // A catalogue with every English text in the given language's plural shape: sound but for being
  // English, which the per-case allow-list excuses.
  const base = (categories: string[]): Record<string, unknown> => {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(english)) {
      if (!PLURAL_FAMILIES.some((f) => k.startsWith(`${f}.`))) out[k] = v;
    }
    for (const f of PLURAL_FAMILIES) for (const c of categories) out[`${f}.${c}`] = english[`${f}.other`];
    return out;
  };
  const everyKey = { sameAsEnglish: Object.keys(english) };
  const polish = () => base(["one", "few", "many", "other"]);

  it("accepts complete Polish and Welsh catalogues", () => {
    expect(lintCatalogue("pl", polish(), english, everyKey)).toEqual([]);
    expect(lintCatalogue("cy", base(["zero", "one", "two", "few", "many", "other"]), english, everyKey)).toEqual([]);
  });

  type Catalogue = Record<string, unknown>;
  it.each<[string, string, (c: Catalogue) => unknown, string]>([
    ["a missing key", "pl", (c) => delete c["dialog.close"], "pl: dialog.close is missing"],
    ["a missing plural category", "pl", (c) => delete c["transcript.lines.few"], "pl: transcript.lines.few is missing"],
    ["a category the language lacks", "pl", (c) => (c["transcript.lines.two"] = "x"), "pl: transcript.lines.two is a plural category the language does not use"],
    ["a lost placeholder", "pl", (c) => (c["update.available"] = "Quorvel jest dostępny"), "pl: update.available has placeholders none, English has {version}"],
    ["a renamed placeholder", "pl", (c) => (c["update.available"] = "Quorvel {wersja}"), "pl: update.available has placeholders {wersja}, English has {version}"],
    ["an unknown placeholder in a plural", "pl", (c) => (c["transcript.lines.few"] = "{count} linie {n}"), "pl: transcript.lines.few has placeholders {count} {n}, English has {count}"],
    ["{count} dropped from a form of many counts", "pl", (c) => (c["transcript.lines.few"] = "kilka linii"), "pl: transcript.lines.few drops {count}, but few stands for 270 counts up to 1000"],
    ["{count} dropped from French one, which is 0 and 1", "fr", (c) => (c["transcript.lines.one"] = "une ligne"), "fr: transcript.lines.one drops {count}, but one stands for 2 counts up to 1000"],
    ["{count} dropped from Slovenian one, which is 1, 101, 201…", "sl", (c) => (c["stream.tools.read.one"] = "prebral datoteko"), "sl: stream.tools.read.one drops {count}, but one stands for 10 counts up to 1000"],
    ["an unknown key", "pl", (c) => (c["dialog.open"] = "x"), "pl: dialog.open is not an English key"],
    ["a value that is not a text", "pl", (c) => (c["tray.quit"] = 3), "pl: tray.quit is not a text"],
    ["a nested value", "pl", (c) => (c["tray.quit"] = { text: "Zakończ" }), "pl: tray.quit is not a text"],
    ["an empty text", "pl", (c) => (c["tray.quit"] = " "), "pl: tray.quit is empty"],
    ["a tag", "pl", (c) => (c["tray.quit"] = "<b>Zakończ</b>"), "pl: tray.quit holds markup"],
    ["an entity", "pl", (c) => (c["tray.quit"] = "Zako&nacute;cz"), "pl: tray.quit holds markup"],
  ])("reports %s", (_name, code, spoil, problem) => {
    const c = code === "pl" ? polish() : base(code === "sl" ? ["one", "two", "few", "other"] : ["one", "other"]);
    spoil(c);
    expect(lintCatalogue(code, c, english, everyKey)).toContain(problem);
  });

  it("lets a form that stands for one number say it in words", () => {
    const c = base(["zero", "one", "two", "few", "many", "other"]);
    // Welsh: zero is 0, one 1, two 2, few 3 and many 6 alone.
    for (const cat of ["zero", "one", "two", "few", "many"]) c[`stream.tools.read.${cat}`] = `darllen ffeil (${cat})`;
    expect(lintCatalogue("cy", c, english, everyKey)).toEqual([]);
  });

  it("reports a text left in English unless the language lists it, and never names alone", () => {
    const c = polish();
    c["tray.quit"] = "Zakończ";
    const sameAsEnglish = Object.keys(english).filter((k) => k !== "dialog.close" && k !== "settings.nav.mcp");
    const problems = lintCatalogue("pl", c, english, { sameAsEnglish });
    expect(problems).toEqual(["pl: dialog.close is the English text"]);
  });

  it.each([
    ["invalid JSON", '{"tray.quit": "Quit",}', /^pl: not valid JSON/],
    ["an array", '["Quit"]', /^pl: not a JSON object$/],
    ["a key given twice", '{"tray.quit": "A", "a\\"b": "x: y", "tray.quit": "B"}', /^pl: tray\.quit is given twice$/],
    ["a nested object", '{"tray": {"quit": "Quit"}}', /^pl: tray is nested, not a text$/],
  ])("reports %s in the file", (_name, raw, problem) => {
    const problems = lintCatalogueJson("pl", raw);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(problem);
  });

  it.each([
    ["pl", ["one", "other"], "pl: the count 2 is few, which the table lacks"],
    ["de", ["one", "two", "other"], "de: the plural rules know no category two"],
    ["lv", ["one", "other"], "lv: the count 0 is zero, which the table lacks"],
  ])("reports a plural table for %s of %j", (code, table, problem) => {
    expect(lintPluralTable(code, table)).toContain(problem);
  });

  it("refuses a file for a language the page does not offer", () => {
    expect(lintCatalogue("xx", {}, english)).toEqual(["xx: not an interface language"]);
  });
});
