// Interface languages and the transcription languages the speech models know.

export const SUPPORTED_UI_LANGUAGES = [
  "en", "be", "bg", "bs", "ca", "cs", "cy", "da", "de", "el", "es", "et", "eu", "fi", "fr", "ga",
  "gl", "hr", "hu", "is", "it", "lb", "lt", "lv", "mk", "mt", "nb", "nl", "pl", "pt", "ro", "ru",
  "sk", "sl", "sq", "sr", "sv", "uk",
] as const;

export type UiLanguage = (typeof SUPPORTED_UI_LANGUAGES)[number];

export const SYSTEM_LANGUAGE = "system";

/** The plural categories each interface language uses in the counted texts. */
export const PLURAL_CATEGORIES: Readonly<Record<UiLanguage, readonly string[]>> = (() => {
  const table: [string[], string][] = [
    [["one", "other"], "en bg ca da de el es et eu fi fr gl hu is it lb mk nb nl pt sq sv"],
    [["one", "few", "other"], "bs hr lt ro sk sr"],
    [["one", "few", "many", "other"], "be cs pl ru uk"],
    [["one", "two", "few", "other"], "sl"],
    [["zero", "one", "other"], "lv"],
    [["one", "two", "few", "many", "other"], "ga mt"],
    [["zero", "one", "two", "few", "many", "other"], "cy"],
  ];
  const out: Record<string, readonly string[]> = {};
  for (const [cats, langs] of table) for (const l of langs.split(" ")) out[l] = cats;
  return out as Record<UiLanguage, readonly string[]>;
})();

/** The counted texts: one key per plural category under each of these. */
export const PLURAL_FAMILIES = [
  "addModel.conversionFiles", "agents.outputs.more", "lang.fixedSummary", "transcript.lines", "transcript.chatterEarlier",
  "transcript.purge.confirm", "stream.contextLines", "stream.tools.commands", "stream.tools.read",
  "stream.tools.edited", "stream.tools.created", "stream.tools.used", "settings.git.unpushed",
] as const;

/** The 100 codes a multilingual whisper model can be limited to, in the tokenizer's order. */
export const WHISPER_LANGUAGES = (
  "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th " +
  "ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr " +
  "pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt " +
  "haw ln ha ba jw su yue"
).split(" ");

export function isSupportedUiLanguage(code: string): code is UiLanguage {
  return (SUPPORTED_UI_LANGUAGES as readonly string[]).includes(code);
}

/** The language part of a tag, lower-cased; Norwegian in any form is Bokmål. */
export function normalizeLanguage(tag: string): string {
  const base = tag.split(/[-_]/, 1)[0]!.toLowerCase();
  return base === "no" || base === "nn" ? "nb" : base;
}

/**
 * The transcription languages suggested by the system's preferred languages: up to three known
 * codes, with English added when there is room; "auto" when that says nothing beyond English.
 */
export function suggestedLanguages(preferred: readonly string[]): string {
  const map: Record<string, string> = { nb: "no", fil: "tl", jv: "jw" };
  const kept: string[] = [];
  for (const tag of preferred) {
    let code = tag.split("-", 1)[0]!.toLowerCase();
    code = map[code] ?? code;
    if (WHISPER_LANGUAGES.includes(code) && !kept.includes(code)) kept.push(code);
  }
  const top = kept.slice(0, 3);
  if (top.length === 0 || (top.length === 1 && top[0] === "en")) return "auto";
  if (!top.includes("en") && top.length < 3) top.push("en");
  return top.join(",");
}
