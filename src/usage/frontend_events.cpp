#include "usage/frontend_events.h"

#include <array>
#include <cmath>

#include "models/model_catalog.h"
#include "usage/client_sanitizers.h"
#include "usage/snapshot.h"
#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

using json::Json;

enum class Kind { Text, Flag, Number, Value };

struct FieldRule {
  std::string_view key;
  Kind kind;
  bool required = true;
  const ValueSet* set = nullptr;
};

struct Variant {
  std::string_view name;
  std::vector<FieldRule> fields;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"onboarding_started", {{"restart", Kind::Flag}}},
      {"onboarding_step_viewed", {{"step", Kind::Value, true, &kOnboardingStep}}},
      {"onboarding_back_pressed", {{"from", Kind::Value, true, &kOnboardingStep}}},
      {"onboarding_model_continued",
       {{"model", Kind::Text},
        {"default_model", Kind::Flag},
        {"languages", Kind::Text, false},
        {"suggested_languages", Kind::Flag},
        {"downloaded", Kind::Flag},
        {"models_shown", Kind::Value, true, &kModelsShown},
        {"outcome", Kind::Value, true, &kContinueOutcome}}},
      {"onboarding_speed_tested",
       {{"model", Kind::Text}, {"speed", Kind::Number, false}, {"verdict", Kind::Value, true, &kSpeedVerdict}}},
      {"onboarding_permissions_checked",
       {{"trigger", Kind::Value, true, &kPermissionCheckTrigger},
        {"mic", Kind::Value, true, &kPermissionStatus},
        {"system_audio", Kind::Value, true, &kPermissionStatus}}},
      {"onboarding_settings_opened", {{"permission", Kind::Value, true, &kPermissionKind}}},
      {"onboarding_consent_help_opened", {}},
      {"onboarding_completed", {{"model", Kind::Text}}},
      {"settings_section_viewed", {{"section", Kind::Value, true, &kSettingsSection}, {"opened", Kind::Flag}}},
      {"doc_mode_changed", {{"mode", Kind::Value, true, &kDocMode}}},
      {"update_offered", {{"version", Kind::Text}}},
      {"update_started", {{"version", Kind::Text}}},
  };
  return table;
}

Error unknown_field(std::string_view key, const Variant& variant) {
  if (variant.fields.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", key));
  std::string list;
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (i > 0) list += variant.fields.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", variant.fields[i].key);
  }
  return Error(fmt::format("unknown field `{}`, expected {}{}", key, variant.fields.size() > 2 ? "one of " : "", list));
}

Result<Json> read_field(const FieldRule& rule, const Json& v) {
  switch (rule.kind) {
    case Kind::Text:
      if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
      return v;
    case Kind::Flag:
      if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
      return v;
    case Kind::Number:
      if (!v.is_number()) return fail(json::invalid_type(v, "f64"));
      return Json(v.get<double>());
    case Kind::Value: {
      TRY(std::uint8_t index, read_event_value(v, *rule.set));
      return Json(text_of(*rule.set, index));
    }
  }
  return fail(Error("unreadable field"));
}

std::string_view engine_of(std::string_view model, std::span<const Model> custom_models) {
  if (auto entry = catalog_entry(model)) return engine_name(entry->engine);
  for (const auto& m : custom_models) {
    if (m.name == model) return engine_name(m.engine);
  }
  return engine_name(Engine::Whisper);
}

}  // namespace

Result<FrontendEvent> read_frontend_event(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "internally tagged enum FrontendEvent"));
  auto tag = value.find("name");
  if (tag == value.end()) return fail(json::missing_field("name"));
  if (!tag->is_string()) return fail(json::invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  const Variant* variant = nullptr;
  std::vector<std::string_view> names;
  for (const auto& v : variants()) {
    names.push_back(v.name);
    if (v.name == name) variant = &v;
  }
  if (variant == nullptr) return fail(unknown_value(name, names));

  std::vector<std::optional<Json>> read(variant->fields.size());
  std::vector<bool> seen(variant->fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    if (key == "name") continue;
    std::size_t i = 0;
    while (i < variant->fields.size() && variant->fields[i].key != key) ++i;
    if (i == variant->fields.size()) return fail(unknown_field(key, *variant));
    if (seen[i]) return fail(json::duplicate_field(key));
    seen[i] = true;
    const FieldRule& rule = variant->fields[i];
    if (!rule.required && member.is_null()) continue;
    TRY(Json field, read_field(rule, member));
    read[i] = std::move(field);
  }
  FrontendEvent event{name};
  for (std::size_t i = 0; i < variant->fields.size(); ++i) {
    if (variant->fields[i].required && !seen[i]) return fail(json::missing_field(variant->fields[i].key));
    if (read[i]) event.fields[std::string(variant->fields[i].key)] = std::move(*read[i]);
  }
  return event;
}

std::optional<Event> frontend_event_to_event(Usage& usage, FrontendEvent in, std::span<const Model> custom_models) {
  const Json& f = in.fields;
  auto text = [&](const char* key) { return f.at(key).get<std::string>(); };

  if (in.name == "onboarding_started") {
    OnboardingStart started = usage.start_onboarding(f.at("restart").get<bool>());
    Event e = onboarding_event(in.name, started.run);
    e.fields["trigger"] = text_of(kOnboardingTrigger, started.trigger);
    return e;
  }
  if (in.name.starts_with("onboarding_")) {
    auto run = usage.current_onboarding();
    if (!run) return std::nullopt;
    Event e = onboarding_event(in.name, *run);
    if (in.name == "onboarding_model_continued") {
      const std::string model = text("model");
      e.fields["model"] = usage_model_name(model);
      e.fields["engine"] = engine_of(model, custom_models);
      e.fields["default_model"] = f.at("default_model");
      if (f.contains("languages")) e.fields["languages"] = normalize_languages(text("languages"));
      for (const char* key : {"suggested_languages", "downloaded", "models_shown", "outcome"}) e.fields[key] = f.at(key);
    } else if (in.name == "onboarding_speed_tested") {
      e.fields["model"] = usage_model_name(text("model"));
      if (auto speed = f.find("speed"); speed != f.end()) {
        const double v = speed->get<double>();
        if (std::isfinite(v) && v >= 0.0) e.fields["speed"] = std::round(v * 100.0) / 100.0;
      }
      e.fields["verdict"] = f.at("verdict");
    } else if (in.name == "onboarding_completed") {
      e.fields["model"] = usage_model_name(text("model"));
      usage.end_onboarding();
    } else {
      for (const auto& [key, value] : f.items()) e.fields[key] = value;
    }
    return e;
  }
  if (in.name == "update_offered" || in.name == "update_started") {
    auto version = sanitize_version(text("version"));
    if (!version) return std::nullopt;
    if (in.name == "update_offered" && !usage.note_offered_version(*version)) return std::nullopt;
    return Event{in.name, Json{{"version", *version}}};
  }
  // settings_section_viewed, doc_mode_changed: as read.
  return Event{in.name, f};
}

}  // namespace quorvel::usage
