#pragma once
// Names the application state takes from the subsystems under their application-wide names.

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

// --- coding agents -----------------------------------------------------------------------------
using AgentManager = agents::AgentManager;

}  // namespace quorvel
