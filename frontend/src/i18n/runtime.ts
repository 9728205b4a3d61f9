// The interface language: chosen and loaded once during boot, then fixed until the page reloads.

import en from "./locales/en.json";
import { isSupportedUiLanguage, normalizeLanguage, SYSTEM_LANGUAGE } from "./languages";

export type Catalogue = Readonly<Record<string, string>>;
export type LocaleLoader = () => Promise<{ default: Catalogue } | Catalogue>;

export const ENGLISH: Catalogue = en as Catalogue;

// One module per language besides English, fetched only when chosen.
const bundled = import.meta.glob<{ default: Catalogue }>(["./locales/*.json", "!./locales/en.json"]);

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
  /** Locale loaders keyed by "./locales/<code>.json"; the bundled modules by default. */
  loaders?: Record<string, LocaleLoader>;
}

/** Chooses and loads the interface language. Never rejects: any failure leaves English. */
export async function loadUiLanguage(setting: string = SYSTEM_LANGUAGE, options: LoadOptions = {}): Promise<void> {
  const tag = options.systemTag ?? systemLanguageTag();
  const loaders = options.loaders ?? (bundled as Record<string, LocaleLoader>);
  const target = setting !== SYSTEM_LANGUAGE && isSupportedUiLanguage(setting) ? setting : normalizeLanguage(tag);
  if (target !== "en") {
    const loader = loaders[`./locales/${target}.json`];
    if (loader) {
      try {
        const mod = await loader();
        const texts = ((mod as { default?: Catalogue }).default ?? mod) as Catalogue;
        catalogue = { ...ENGLISH, ...texts };
        locale = normalizeLanguage(tag) === target ? tagOrTarget(tag, target) : withRegion(target, tag);
        return;
      } catch {
        // A locale that fails to load leaves English, silently.
      }
    }
  }
  catalogue = ENGLISH;
  locale = withRegion("en", tag);
}

function tagOrTarget(tag: string, target: string): string {
  try {
    return new Intl.Locale(tag).toString();
  } catch {
    return target;
  }
}

/** Back to English with the locale "en"; for tests. */
export function resetUiLanguage(): void {
  catalogue = ENGLISH;
  locale = "en";
}
