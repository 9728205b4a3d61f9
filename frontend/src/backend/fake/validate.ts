// Argument checks with the texts the backend's dispatch gives.

import type { ArgSpec, ArgType } from "../commands";

function describe(v: unknown): string {
  if (v === null) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === "string") return `string ${JSON.stringify(v)}`;
  if (Array.isArray(v)) return "sequence";
  if (typeof v === "object") return "map";
  return "value";
}

const invalidType = (v: unknown, expected: string) => `invalid type: ${describe(v)}, expected ${expected}`;
const unknownVariant = (v: string, options: string[]) =>
  `unknown variant \`${v}\`, expected one of ${options.map((o) => `\`${o}\``).join(", ")}`;

const ENUMS: Partial<Record<ArgType, string[]>> = {
  MeetingState: ["start", "save", "unavailable"],
  UsageCounter: ["doc_opened"],
  OnboardingStep: ["welcome", "model", "permissions", "consent"],
  OnboardingBusy: ["none", "downloading", "testing"],
  ModelSource: ["onboarding", "settings"],
};

const CAPTURE_MODES = ["always_on", "calendar_driven"];

const FRONTEND_EVENT_FIELDS: Record<string, string[]> = {
  onboarding_started: ["restart"],
  onboarding_step_viewed: ["step"],
  onboarding_back_pressed: ["from"],
  onboarding_model_continued: [
    "model", "default_model", "languages", "suggested_languages", "downloaded", "models_shown", "outcome",
  ],
  onboarding_speed_tested: ["model", "speed", "verdict"],
  onboarding_permissions_checked: ["trigger", "mic", "system_audio"],
  onboarding_settings_opened: ["permission"],
  onboarding_consent_help_opened: [],
  onboarding_completed: ["model"],
  settings_section_viewed: ["section", "opened"],
  doc_mode_changed: ["mode"],
  update_offered: ["version"],
  update_started: ["version"],
};

/** The reader's message for a value of the wrong form, or null when it fits. */
export function checkValue(type: ArgType, v: unknown): string | null {
  switch (type) {
    case "string":
      return typeof v === "string" ? null : invalidType(v, "a string");
    case "bool":
      return typeof v === "boolean" ? null : invalidType(v, "a boolean");
    case "u64":
    case "i64": {
      if (typeof v !== "number" || !Number.isInteger(v)) return invalidType(v, type);
      return type === "u64" && v < 0 ? `invalid value: integer \`${v}\`, expected ${type}` : null;
    }
    case "string[]":
      if (!Array.isArray(v)) return invalidType(v, "a sequence");
      for (const item of v) if (typeof item !== "string") return invalidType(item, "a string");
      return null;
    case "ConfigPatch": {
      if (typeof v !== "object" || v === null || Array.isArray(v)) return invalidType(v, "struct ConfigPatch");
      const mode = (v as Record<string, unknown>).capture_mode;
      if (typeof mode === "string" && !CAPTURE_MODES.includes(mode)) return unknownVariant(mode, CAPTURE_MODES);
      return null;
    }
    case "FrontendEvent": {
      if (typeof v !== "object" || v === null || Array.isArray(v)) return invalidType(v, "internally tagged enum FrontendEvent");
      const name = (v as Record<string, unknown>).name;
      if (name === undefined) return "missing field `name`";
      if (typeof name !== "string" || !(name in FRONTEND_EVENT_FIELDS)) {
        return unknownVariant(String(name), Object.keys(FRONTEND_EVENT_FIELDS));
      }
      for (const field of FRONTEND_EVENT_FIELDS[name]!) {
        if (!(field in (v as object))) return `missing field \`${field}\``;
      }
      return null;
    }
    default: {
      const options = ENUMS[type]!;
      if (typeof v !== "string") return invalidType(v, "a string");
      return options.includes(v) ? null : unknownVariant(v, options);
    }
  }
}

/** The dispatch's rejection for the first argument that fails, or null. */
export function checkArgs(cmd: string, specs: readonly ArgSpec[], args: Record<string, unknown>): string | null {
  for (const spec of specs) {
    const present = Object.prototype.hasOwnProperty.call(args, spec.key) && args[spec.key] !== undefined;
    let message: string | null = null;
    if (!present) {
      if (!spec.optional) message = `command ${cmd} missing required key ${spec.key}`;
    } else if (!(spec.optional && args[spec.key] === null)) {
      message = checkValue(spec.type, args[spec.key]);
    }
    if (message) return `invalid args \`${spec.key}\` for command \`${cmd}\`: ${message}`;
  }
  return null;
}
