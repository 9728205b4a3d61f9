// The usage commands: the page reports its own usage events, the documents it opened and where its
// first-run flow stands. They answer null once their argument is read; whether anything is recorded
// is the usage handle's business.

#include "app/app_state.h"
#include "commands/commands.h"
#include "usage/frontend_events.h"
#include "usage/usage_values.h"

namespace quorvel::commands {

namespace {

using json::Json;

// The argument read by `read`, or the invalid-argument text naming it.
template <typename F>
auto read_argument(const Call& call, std::string_view key, F&& read) -> decltype(read(std::declval<const Json&>())) {
  const Json* value = call.raw_arg(key);
  if (value == nullptr) {
    return fail(invalid_args(key, call.command(), fmt::format("command {} missing required key {}", call.command(), key)));
  }
  auto out = read(*value);
  if (!out) return fail(invalid_args(key, call.command(), out.error().what()));
  return out;
}

Result<std::shared_ptr<usage::Usage>> usage_of(const AppState& state) {
  if (!state.usage) return fail("usage statistics are not running");
  return state.usage;
}

Result<Json> usage_event(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto event, read_argument(call, "event", usage::read_frontend_event));
  TRY(auto usage, usage_of(*state));
  const std::vector<Model> custom_models = state->config_copy().custom_models;
  auto recorded = usage::frontend_event_to_event(*usage, std::move(event), custom_models);
  if (recorded && usage->sharing()) usage->record_event(std::move(*recorded));
  return Json(nullptr);
}

Result<Json> usage_count(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY_VOID(read_argument(call, "counter", [](const Json& v) -> Result<void> {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    if (v.get_ref<const std::string&>() != "doc_opened") {
      return fail(json::unknown_variant(v.get<std::string>(), {"doc_opened"}));
    }
    return {};
  }));
  TRY(auto usage, usage_of(*state));
  usage->bump_counter("docs_opened");
  return Json(nullptr);
}

Result<Json> usage_onboarding_state(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto step, read_argument(call, "step", [](const Json& v) { return usage::read_argument_value(v, usage::kOnboardingStep); }));
  TRY(auto busy, read_argument(call, "busy", [](const Json& v) { return usage::read_argument_value(v, usage::kOnboardingBusy); }));
  TRY(auto usage, usage_of(*state));
  usage->set_onboarding_state(step, busy);
  return Json(nullptr);
}

}  // namespace

void register_usage_commands(Dispatch& dispatch) {
  dispatch.add("usage_event", usage_event);
  dispatch.add("usage_count", usage_count);
  dispatch.add("usage_onboarding_state", usage_onboarding_state);
}

}  // namespace quorvel::commands
