#pragma once
// What start-up hands usage statistics: the uploader to the usage service (none without a service
// address), and the snapshot of the application's state that the minute loop builds for the engine.

#include <memory>
#include <optional>

#include "common/json.h"
#include "usage/outbox.h"

namespace quorvel {

struct AppState;

std::shared_ptr<usage::UsageUploader> usage_uploader_from_env();

// Copies the settings under their lock, then measures models, git, day files and the stdio link
// without holding any lock. The machine's facts are collected on the first call only.
json::Json build_usage_snapshot(AppState& state, const json::Json& agent_catalog);

}  // namespace quorvel
