// Kept out of the entry module: only the settings' language select needs it.

import type { UiLanguage } from "./languages";

/**
 * Each interface language's name for itself, for a platform whose language data leaves some out:
 * Chromium's trimmed data names Welsh, Irish, Maltese and others only in English.
 */
export const UI_LANGUAGE_AUTONYMS: Readonly<Record<UiLanguage, string>> = {
  en: "English", be: "беларуская", bg: "български", bs: "bosanski", ca: "català", cs: "čeština",
  cy: "Cymraeg", da: "dansk", de: "Deutsch", el: "Ελληνικά", es: "español", et: "eesti", eu: "euskara",
  fi: "suomi", fr: "français", ga: "Gaeilge", gl: "galego", hr: "hrvatski", hu: "magyar", is: "íslenska",
  it: "italiano", lb: "Lëtzebuergesch", lt: "lietuvių", lv: "latviešu", mk: "македонски", mt: "Malti",
  nb: "norsk bokmål", nl: "Nederlands", pl: "polski", pt: "português", ro: "română", ru: "русский",
  sk: "slovenčina", sl: "slovenščina", sq: "shqip", sr: "српски", sv: "svenska", uk: "українська",
};
