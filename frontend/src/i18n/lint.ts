// Checks a language catalogue against the English one: the same keys, the same placeholders,
// exactly the plural categories the language uses in each counted text, and no text that was
// left empty, left in English or given markup.

import { PLURAL_CATEGORIES, PLURAL_FAMILIES, isSupportedUiLanguage, type UiLanguage } from "./languages";

const CATEGORIES = ["zero", "one", "two", "few", "many", "other"];

// Names that stay as they are in every language: a text made only of these (and placeholders and
// punctuation) may equal English.
const NAMES =
  /\b(Quorvel|MCP|Git|Google Calendar|Google|Microsoft Outlook|Microsoft|Outlook|ICS|Whisper|whisper\.cpp|Parakeet|Hugging Face|ONNX|Markdown|OK)\b/g;

// The counted texts are read with counts from 0 up: lines, files, commands, languages.
const COUNTS = 1000;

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
const sameSet = (a: Set<string>, b: Set<string>) => a.size === b.size && [...a].every((p) => b.has(p));

/** For each plural category, the counts 0..1000 that the language's plural rules give it. */
export function countsByCategory(code: string): Map<string, number[]> {
  const rules = new Intl.PluralRules(code);
  const out = new Map<string, number[]>();
  for (let n = 0; n <= COUNTS; n++) {
    const category = rules.select(n);
    const counts = out.get(category);
    if (counts) counts.push(n);
    else out.set(category, [n]);
  }
  return out;
}

/**
 * Problems of the plural table against the platform's plural rules. Every category the table
 * names must be one the rules know, and every category a whole count up to 1000 can fall in must
 * be in the table. The rules may know more: newer data gives ca, es, fr, it and pt "many" for
 * round millions and cs, sk and lt "many" for fractions; such counts read the catalogue's "other".
 */
export function lintPluralTable(code: string, table: readonly string[] = PLURAL_CATEGORIES[code as UiLanguage] ?? []): string[] {
  const known = new Intl.PluralRules(code).resolvedOptions().pluralCategories as string[];
  const problems: string[] = [];
  for (const category of table) {
    if (!known.includes(category)) problems.push(`${code}: the plural rules know no category ${category}`);
  }
  for (const [category, counts] of countsByCategory(code)) {
    if (!table.includes(category)) problems.push(`${code}: the count ${counts[0]} is ${category}, which the table lacks`);
  }
  if (!table.includes("other")) problems.push(`${code}: the table lacks other`);
  return problems;
}

// Markup the page would otherwise have to escape away: a tag, a comment or an entity.
const MARKUP = /<\/?[A-Za-z!][^>]*>|&(#\d+|#x[\da-f]+|[a-z]+);/i;

export interface LintOptions {
  /** Keys whose text may be the same as English in this language (names, words borrowed as they are). */
  sameAsEnglish?: readonly string[];
}

/** Every problem found, one line each; an empty list means the catalogue is sound. */
export function lintCatalogue(
  code: string,
  catalogue: Record<string, unknown>,
  english: Record<string, string>,
  options: LintOptions = {},
): string[] {
  const problems: string[] = [];
  if (!isSupportedUiLanguage(code)) return [`${code}: not an interface language`];
  const categories = PLURAL_CATEGORIES[code];
  const counts = countsByCategory(code);
  const allowSame = new Set(options.sameAsEnglish ?? []);
  for (const [key, value] of Object.entries(catalogue)) {
    if (typeof value !== "string") {
      problems.push(`${code}: ${key} is not a text`);
      continue;
    }
    if (value.trim() === "") {
      problems.push(`${code}: ${key} is empty`);
      continue;
    }
    const fam = familyOf(key);
    const source = fam ? english[`${fam.family}.other`] : english[key];
    if (source === undefined) {
      problems.push(`${code}: ${key} is not an English key`);
      continue;
    }
    if (MARKUP.test(value) && !MARKUP.test(source)) problems.push(`${code}: ${key} holds markup`);
    if (fam && !categories.includes(fam.category)) {
      problems.push(`${code}: ${key} is a plural category the language does not use`);
      continue;
    }
    const want = placeholders(source);
    const got = placeholders(value);
    if (fam && !got.has("count") && want.has("count")) {
      // A form may say its number in words ("a file") only when it stands for that one number.
      const numbers = counts.get(fam.category) ?? [];
      if (numbers.length !== 1) {
        problems.push(`${code}: ${key} drops {count}, but ${fam.category} stands for ${numbers.length} counts up to ${COUNTS}`);
      }
      got.add("count");
    }
    if (!sameSet(want, got)) {
      problems.push(`${code}: ${key} has placeholders ${setText(got)}, English has ${setText(want)}`);
    }
    const words = value.replace(/\{\w+\}/g, "").replace(NAMES, "");
    if (code !== "en" && value === english[key] && !allowSame.has(key) && /\p{L}/u.test(words)) {
      problems.push(`${code}: ${key} is the English text`);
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

/**
 * Problems of a catalogue file's text as JSON: one object of texts, no key twice (JSON.parse
 * silently keeps the last of a repeated key).
 */
export function lintCatalogueJson(code: string, raw: string): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch (e) {
    return [`${code}: not valid JSON (${(e as Error).message})`];
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return [`${code}: not a JSON object`];
  const problems: string[] = [];
  const seen = new Set<string>();
  for (const key of memberNames(raw)) {
    if (seen.has(key)) problems.push(`${code}: ${key} is given twice`);
    seen.add(key);
  }
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value === "object" && value !== null) problems.push(`${code}: ${key} is nested, not a text`);
  }
  return problems;
}

// The member names of the outermost object, in order and with repeats, of text known to be JSON.
function memberNames(raw: string): string[] {
  const names: string[] = [];
  const colon = /\s*:/y;
  let depth = 0;
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") depth--;
    else if (c === '"') {
      let end = i + 1;
      while (raw[end] !== '"') end += raw[end] === "\\" ? 2 : 1;
      colon.lastIndex = end + 1;
      if (depth === 1 && colon.test(raw)) names.push(JSON.parse(raw.slice(i, end + 1)) as string);
      i = end;
    }
  }
  return names;
}
