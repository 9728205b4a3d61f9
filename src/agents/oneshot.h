#pragma once
// One prompt to a coding agent, its answer text back: the agent is started, asked once in a
// fresh session and ended when the turn is over or the time limit has passed. Nothing is kept:
// no registry entry, no log, no events. Blocks the calling thread; call it from a plain thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

#include "common/result.h"
#include "settings/config.h"

namespace quorvel::agents {

// The answer text trimmed of white space, or one of: "{name} gave no answer in {n} minutes",
// "{name} stopped without finishing ({reason})", "{name}: {error}" (with the agent's last
// standard-error line in parentheses after the error when there is one). The agent may read and
// write files inside `folder` only.
Result<std::string> run_oneshot(const AgentDef& agent, const std::filesystem::path& folder, const std::string& prompt,
                                std::chrono::nanoseconds limit);

// What a run makes of the agent's answer to its prompt and the text its message chunks brought:
// that text trimmed after an end_turn, else "{name} stopped without finishing ({reason})".
Result<std::string> oneshot_answer(std::string_view agent_name, const json::Json& prompt_answer, std::string_view collected);

}  // namespace quorvel::agents
