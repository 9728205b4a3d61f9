#pragma once
// The events of a live agent session in their JSON form (the `type` tag first, then the kind's
// own keys), the `agent:update` payload, and the summaries built from a session's logged events.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time_text.h"

namespace quorvel::agents {

enum class SessionState { Starting, Running, Idle, Error, Dead };
std::string_view state_name(SessionState state);

// Each builder gives the event object; a logged line is the same object with "at" appended.
json::Json status_event(SessionState state, const std::optional<std::string>& error);
json::Json text_event(std::string_view type, std::string_view text);  // user_message, message_chunk, thought_chunk
json::Json write_file_event(std::string_view path);
json::Json queue_cleared_event(const std::vector<std::string>& prompts);
json::Json session_info_event(std::string_view name);

// The `at` text: RFC 3339 with a numeric offset ("+00:00", never "Z") and the shortest of 3, 6 or
// 9 fraction digits, none for a whole second.
std::string event_time_text(const DateTime& t);

json::Json agent_update(std::string_view span_id, std::string_view session_id, std::string_view at,
                        const json::Json& event);

// The files a session's agent wrote, from its logged events in log order: writes through the
// client, completed edits' locations and completed calls' shell writes, first occurrence kept.
std::vector<std::string> session_outputs(const std::vector<json::Json>& events);

}  // namespace quorvel::agents
