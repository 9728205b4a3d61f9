// Checks a language catalogue against the English one: the same keys, the same placeholders,
// and exactly the plural categories the language uses in each counted text.

import { PLURAL_CATEGORIES, PLURAL_FAMILIES, isSupportedUiLanguage } from "./languages";

const CATEGORIES = ["zero", "one", "two", "few", "many", "other"];

export function placeholders(text: string): Set<string> {
  return new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]!));
}

function familyOf(key: string): { family: string; category: string } | null {
  const dot = key.lastIndexOf(".");
  const family = key.slice(0, dot);
  const category = key.slice(dot + 1);
  return (PLURAL_FAMILIES as readonly string[]).includes(family) && CATEGORIES.includes(category)
    ? { family, category }
    : null;
}

const setText = (s: Set<string>) => [...s].sort().map((p) => `{${p}}`).join(" ") || "none";

/** Every problem found, one line each; an empty list means the catalogue is sound. */
export function lintCatalogue(code: string, catalogue: Record<string, unknown>, english: Record<string, string>): string[] {
  const problems: string[] = [];
  if (!isSupportedUiLanguage(code)) return [`${code}: not an interface language`];
  const categories = PLURAL_CATEGORIES[code];
  for (const [key, value] of Object.entries(catalogue)) {
    if (typeof value !== "string") {
      problems.push(`${code}: ${key} is not a text`);
      continue;
    }
    const fam = familyOf(key);
    if (fam) {
      if (!categories.includes(fam.category)) {
        problems.push(`${code}: ${key} is a plural category the language does not use`);
        continue;
      }
      const allowed = placeholders(english[`${fam.family}.other`] ?? "");
      allowed.add("count");
      const extra = [...placeholders(value)].filter((p) => !allowed.has(p));
      if (extra.length > 0) problems.push(`${code}: ${key} has unknown placeholders ${extra.map((p) => `{${p}}`).join(" ")}`);
      continue;
    }
    if (!(key in english)) {
      problems.push(`${code}: ${key} is not an English key`);
      continue;
    }
    const want = placeholders(english[key]!);
    const got = placeholders(value);
    if (want.size !== got.size || [...want].some((p) => !got.has(p))) {
      problems.push(`${code}: ${key} has placeholders ${setText(got)}, English has ${setText(want)}`);
    }
  }
  for (const key of Object.keys(english)) {
    if (familyOf(key)) continue;
    if (!(key in catalogue)) problems.push(`${code}: ${key} is missing`);
  }
  for (const family of PLURAL_FAMILIES) {
    for (const category of categories) {
      if (!(`${family}.${category}` in catalogue)) problems.push(`${code}: ${family}.${category} is missing`);
    }
  }
  return problems;
}
