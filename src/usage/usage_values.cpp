#include "usage/usage_values.h"

#include <array>

namespace quorvel::usage {
namespace {

constexpr std::array<std::string_view, 2> kModelsShownTexts{"suggested", "all"};
constexpr std::array<std::string_view, 2> kContinueOutcomeTexts{"test", "next"};
constexpr std::array<std::string_view, 5> kSpeedVerdictTexts{"keeps_up", "tight", "slow", "timed_out", "failed"};
constexpr std::array<std::string_view, 2> kPermissionCheckTriggerTexts{"enter", "recheck"};
constexpr std::array<std::string_view, 3> kPermissionStatusTexts{"ok", "denied", "unknown"};
constexpr std::array<std::string_view, 1> kPermissionKindTexts{"system_audio"};
constexpr std::array<std::string_view, 3> kDocModeTexts{"view", "suggest", "edit"};
constexpr std::array<std::string_view, 8> kSettingsSectionTexts{"general", "storage", "recording", "transcription",
                                                                "agents",  "templates", "mcp", "flags"};
constexpr std::array<std::string_view, 2> kDownloadSourceTexts{"onboarding", "settings"};
constexpr std::array<std::string_view, 4> kOnboardingStepTexts{"welcome", "model", "permissions", "consent"};
constexpr std::array<std::string_view, 3> kOnboardingBusyTexts{"none", "downloading", "testing"};
constexpr std::array<std::string_view, 6> kTemplateFieldTexts{"name", "description", "agent",
                                                              "cwd",  "instructions", "enabled"};
constexpr std::array<std::string_view, 10> kPushProblemKindTexts{"diverged", "conflict", "needs_you", "stash_conflict",
                                                                 "busy",     "auth",     "not_found", "network",
                                                                 "timeout",  "other"};
constexpr std::array<std::string_view, 3> kOnboardingTriggerTexts{"first_launch", "relaunch", "restart"};

enum class Form { Event, Argument, Stored };

Result<std::uint8_t> read_text(std::string_view text, const ValueSet& set) {
  const std::uint8_t index = index_of(set, text);
  if (index == set.texts.size()) return fail(unknown_value(text, set.texts));
  return index;
}

Result<std::uint8_t> read_value(const json::Json& v, const ValueSet& set, Form form) {
  const std::string expected = fmt::format("enum {}", set.name);
  if (v.is_string()) return read_text(v.get_ref<const std::string&>(), set);
  if (form == Form::Event && v.is_number_unsigned()) {
    const auto index = v.get<std::uint64_t>();
    if (index >= set.texts.size()) {
      return fail(json::invalid_value(v, fmt::format("variant index 0 <= i < {}", set.texts.size())));
    }
    return static_cast<std::uint8_t>(index);
  }
  if (form != Form::Stored && v.is_object()) {
    if (v.size() != 1) return fail(json::invalid_type(v, expected));
    const std::string& key = v.begin().key();
    const json::Json& inner = v.begin().value();
    const bool unit = inner.is_null() || (form == Form::Event && inner.is_object() && inner.empty());
    if (!unit) return fail(json::invalid_type(inner, "unit variant"));
    return read_text(key, set);
  }
  return fail(json::invalid_type(v, form == Form::Argument ? std::string("a string") : expected));
}

}  // namespace

const ValueSet kModelsShown{"ModelsShown", kModelsShownTexts};
const ValueSet kContinueOutcome{"ContinueOutcome", kContinueOutcomeTexts};
const ValueSet kSpeedVerdict{"SpeedVerdict", kSpeedVerdictTexts};
const ValueSet kPermissionCheckTrigger{"PermissionCheckTrigger", kPermissionCheckTriggerTexts};
const ValueSet kPermissionStatus{"PermissionStatus", kPermissionStatusTexts};
const ValueSet kPermissionKind{"PermissionKind", kPermissionKindTexts};
const ValueSet kDocMode{"DocMode", kDocModeTexts};
const ValueSet kSettingsSection{"SettingsSection", kSettingsSectionTexts};
const ValueSet kDownloadSource{"DownloadSource", kDownloadSourceTexts};
const ValueSet kOnboardingStep{"OnboardingStep", kOnboardingStepTexts};
const ValueSet kOnboardingBusy{"OnboardingBusy", kOnboardingBusyTexts};
const ValueSet kTemplateField{"TemplateField", kTemplateFieldTexts};
const ValueSet kPushProblemKind{"PushProblemKind", kPushProblemKindTexts};
const ValueSet kOnboardingTrigger{"OnboardingTrigger", kOnboardingTriggerTexts};

Result<std::uint8_t> read_event_value(const json::Json& v, const ValueSet& set) {
  return read_value(v, set, Form::Event);
}
Result<std::uint8_t> read_argument_value(const json::Json& v, const ValueSet& set) {
  return read_value(v, set, Form::Argument);
}
Result<std::uint8_t> read_stored_value(const json::Json& v, const ValueSet& set) {
  return read_value(v, set, Form::Stored);
}

std::uint8_t index_of(const ValueSet& set, std::string_view text) {
  for (std::size_t i = 0; i < set.texts.size(); ++i) {
    if (set.texts[i] == text) return static_cast<std::uint8_t>(i);
  }
  return static_cast<std::uint8_t>(set.texts.size());
}

Error unknown_value(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return Error(fmt::format("unknown variant `{}`, expected one of {}", got, list));
}

std::optional<std::string_view> calendar_provider_text(std::string_view provider_kind) {
  if (provider_kind == "google" || provider_kind == "apple" || provider_kind == "ics") return provider_kind;
  if (provider_kind == "microsoft") return "outlook";
  return std::nullopt;
}

}  // namespace quorvel::usage
