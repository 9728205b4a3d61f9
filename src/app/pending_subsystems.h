#pragma once
// What start-up, the setup step and the commands call of subsystems that are not part of this
// program yet: the calendar accounts. Each stand-in has the operations its callers use and does
// nothing, or answers "nothing there", until its subsystem replaces it. Classes with virtual operations are the seams tests use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_manager.h"
#include "settings/config.h"
#include "calendar/engine.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time_text.h"
#include "store/store.h"
#include "usage/usage.h"

namespace quorvel {

// --- calendar accounts ---------------------------------------------------------------------
// Restores the provider connections whose credentials are stored; failures are logged per provider.
void restore_connections(calendar::CalendarEngine& engine, const Config& config);

// --- coding agents -----------------------------------------------------------------------------
using AgentManager = agents::AgentManager;

}  // namespace quorvel
