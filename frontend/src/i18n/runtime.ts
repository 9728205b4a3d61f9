// The interface language: chosen and loaded once during boot, then fixed until the page reloads.

import en from "./locales/en.json";
import { isSupportedUiLanguage, normalizeLanguage, SYSTEM_LANGUAGE } from "./languages";

export type Catalogue = Readonly<Record<string, string>>;
export type LocaleLoader = () => Promise<{ default: Catalogue } | Catalogue>;

export const ENGLISH: Catalogue = en as Catalogue;

// Each language besides English is a module of its own, built as locale-<code>.js beside this one
// and fetched only when chosen. Its address is computed rather than imported by name, so the entry
// holds no table of chunk names growing with the languages.
const here = import.meta.url;
const bundled = (code: string): LocaleLoader => () => import(/* @vite-ignore */ new URL(`./locale-${code}.js`, here).href);

let catalogue: Catalogue = ENGLISH;
let locale = "en";

export function currentLocale(): string {
  return locale;
}

export function currentCatalogue(): Catalogue {
  return catalogue;
}

/** The web view's reported language; "en" when it reports none. */
export function systemLanguageTag(): string {
  return (typeof navigator !== "undefined" && navigator.language) || "en";
}

export function preferredLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  const list = navigator.languages ? [...navigator.languages] : [];
  if (list.length > 0) return list;
  return navigator.language ? [navigator.language] : [];
}

export function systemUiLanguage(tag: string = systemLanguageTag()): string {
  const code = normalizeLanguage(tag);
  return isSupportedUiLanguage(code) ? code : "en";
}

function regionOf(tag: string): string | null {
  try {
    return new Intl.Locale(tag).region ?? null;
  } catch {
    return null;
  }
}

function withRegion(code: string, tag: string): string {
  const region = regionOf(tag);
  return region ? `${code}-${region}` : code;
}

export interface LoadOptions {
  /** The system's language tag; the web view's by default. */
  systemTag?: string;
  /** Locale loaders keyed by "./locales/<code>.json" in place of the bundled modules. */
  loaders?: Record<string, LocaleLoader>;
}

/** The page says which language its texts are in: screen readers, hyphenation and spelling follow it. */
function applyLanguage(code: string): void {
  if (typeof document !== "undefined") document.documentElement.lang = code;
}

/** Chooses and loads the interface language. Never rejects: any failure leaves English. */
export async function loadUiLanguage(setting: string = SYSTEM_LANGUAGE, options: LoadOptions = {}): Promise<void> {
  const tag = options.systemTag ?? systemLanguageTag();
  const target = setting !== SYSTEM_LANGUAGE && isSupportedUiLanguage(setting) ? setting : normalizeLanguage(tag);
  if (target !== "en") {
    const loader = options.loaders ? options.loaders[`./locales/${target}.json`] : isSupportedUiLanguage(target) ? bundled(target) : undefined;
    if (loader) {
      try {
        const mod = await loader();
        const texts = ((mod as { default?: Catalogue }).default ?? mod) as Catalogue;
        catalogue = { ...ENGLISH, ...texts };
        locale = normalizeLanguage(tag) === target ? tagOrTarget(tag, target) : withRegion(target, tag);
        applyLanguage(target);
        return;
      } catch {
        // A locale that fails to load leaves English, silently.
      }
    }
  }
  catalogue = ENGLISH;
  locale = withRegion("en", tag);
  applyLanguage("en");
}

function tagOrTarget(tag: string, target: string): string {
  try {
    return new Intl.Locale(tag).toString();
  } catch {
    return target;
  }
}

type TextInfoLocale = Intl.Locale & { getTextInfo?: () => { direction?: string }; textInfo?: { direction?: string } };

/** The writing direction of a locale; left to right where the engine cannot tell. */
export function textDirection(tag: string): "ltr" | "rtl" {
  try {
    const loc = new Intl.Locale(tag) as TextInfoLocale;
    return (loc.getTextInfo?.() ?? loc.textInfo)?.direction === "rtl" ? "rtl" : "ltr";
  } catch {
    return "ltr";
  }
}

/**
 * Marks the document with the loaded language, so that hyphenation, quotes and the screen reader's
 * voice follow it rather than the page's "en".
 */
export function applyDocumentLanguage(doc: Document): void {
  doc.documentElement.lang = locale;
  doc.documentElement.dir = textDirection(locale);
}

/** Back to English with the locale "en"; for tests. */
export function resetUiLanguage(): void {
  catalogue = ENGLISH;
  locale = "en";
  applyLanguage("en");
}
