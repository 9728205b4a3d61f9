#pragma once
// What the page reports through `usage_event`: a FrontendEvent, a JSON object tagged by "name"
// whose other members are read strictly (unknown, repeated, missing or mistyped members reject it
// whole), and its conversion into the usage event that is recorded, if any. The conversion opens
// and closes the onboarding run and notes offered update versions whatever the sharing setting.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "models/model.h"
#include "usage/events.h"
#include "usage/usage.h"

namespace quorvel::usage {

struct FrontendEvent {
  std::string name;
  // The members as read, in declared order, enumerations as their texts; absent optional members
  // are missing.
  json::Json fields = json::Json::object();
};

Result<FrontendEvent> read_frontend_event(const json::Json& value);

// The usage event to record, or nothing. Never fails.
std::optional<Event> frontend_event_to_event(Usage& usage, FrontendEvent event, std::span<const Model> custom_models);

}  // namespace quorvel::usage
