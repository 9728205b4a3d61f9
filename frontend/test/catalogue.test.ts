// The catalogue lint over every catalogue present, and over small broken ones to show it bites.

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { PLURAL_FAMILIES } from "../src/i18n/languages";
import { lintCatalogue } from "../src/i18n/lint";

const dir = path.resolve(__dirname, "../src/i18n/locales");
const english = JSON.parse(readFileSync(path.join(dir, "en.json"), "utf8")) as Record<string, string>;
const present = readdirSync(dir).filter((f) => f.endsWith(".json"));

describe("catalogues", () => {
  it.each(present)("%s passes the lint", (file) => {
    const catalogue = JSON.parse(readFileSync(path.join(dir, file), "utf8"));
    expect(lintCatalogue(file.replace(/\.json$/, ""), catalogue, english)).toEqual([]);
  });

  it("English holds the 581 keys with one and other for each counted text", () => {
    expect(Object.keys(english)).toHaveLength(581);
    for (const family of PLURAL_FAMILIES) {
      expect(english[`${family}.one`], family).toBeTypeOf("string");
      expect(english[`${family}.other`], family).toBeTypeOf("string");
    }
    for (const key of Object.keys(english)) expect(key).toMatch(/^[a-z][\w-]*(\.[\w-]+)+$/);
  });

  it("English is read as JSON without repeated keys", () => {
    const raw = readFileSync(path.join(dir, "en.json"), "utf8");
    const keys = [...raw.matchAll(/^\s*"([^"]+)":/gm)].map((m) => m[1]);
    expect(new Set(keys).size).toBe(keys.length);
  });

  const polishBase = (): Record<string, unknown> => {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(english)) {
      const fam = PLURAL_FAMILIES.find((f) => k.startsWith(`${f}.`));
      if (!fam) out[k] = v;
    }
    for (const f of PLURAL_FAMILIES) for (const c of ["one", "few", "many", "other"]) out[`${f}.${c}`] = english[`${f}.other`];
    return out;
  };

  it("accepts a complete Polish catalogue", () => {
    expect(lintCatalogue("pl", polishBase(), english)).toEqual([]);
  });

  it.each([
    ["a missing key", (c: Record<string, unknown>) => delete c["dialog.close"], "pl: dialog.close is missing"],
    ["a missing plural category", (c: Record<string, unknown>) => delete c["transcript.lines.few"], "pl: transcript.lines.few is missing"],
    ["a category the language lacks", (c: Record<string, unknown>) => (c["transcript.lines.two"] = "x"), "pl: transcript.lines.two is a plural category the language does not use"],
    ["a lost placeholder", (c: Record<string, unknown>) => (c["update.available"] = "Quorvel jest dostępny"), "pl: update.available has placeholders none, English has {version}"],
    ["a renamed placeholder", (c: Record<string, unknown>) => (c["update.available"] = "Quorvel {wersja}"), "pl: update.available has placeholders {wersja}, English has {version}"],
    ["an unknown placeholder in a plural", (c: Record<string, unknown>) => (c["transcript.lines.few"] = "{n} linie"), "pl: transcript.lines.few has unknown placeholders {n}"],
    ["an unknown key", (c: Record<string, unknown>) => (c["dialog.open"] = "x"), "pl: dialog.open is not an English key"],
    ["a value that is not a text", (c: Record<string, unknown>) => (c["tray.quit"] = 3), "pl: tray.quit is not a text"],
  ])("reports %s", (_name, spoil, problem) => {
    const c = polishBase();
    spoil(c);
    expect(lintCatalogue("pl", c, english)).toContain(problem);
  });

  it("refuses a file for a language the page does not offer", () => {
    expect(lintCatalogue("xx", {}, english)).toEqual(["xx: not an interface language"]);
  });
});
