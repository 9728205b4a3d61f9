#pragma once
// The events of a live agent session in their JSON form (the `type` tag first, then the kind's
// own keys), the `agent:update` payload, and the summaries built from a session's logged events.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// session_outputs, taking the events one at a time, so a log can be read on from where it was
// read before. The list is kept up to date as events come, so an event costs what the paths it
// names cost: a path that lands at the end is appended, and changes before the end are merged into
// the list in one pass when it is next asked for. Not thread-safe; a copy is independent.
class OutputsFold {
 public:
  using Paths = std::shared_ptr<const std::vector<std::string>>;

  // The next logged event (any JSON value; every one counts for the order).
  void add(const json::Json& event);
  // Counts an event that names no output without reading it.
  void skip() { ++index_; }
  // The list so far. It is shared, never changed once given out: a later event leaves a list a
  // caller holds as it was.
  Paths outputs();

 private:
  // Where a path is named: the event's index (a call's first event), then its place in the call.
  struct Place {
    std::uint64_t order = 0;
    std::uint64_t sub = 0;
    auto operator<=>(const Place&) const = default;
  };
  struct Call {
    std::string kind;
    std::string status;
    std::vector<std::string> locations;
    std::vector<std::string> shell_writes;
    std::unordered_set<std::string> shell_write_set;
    std::uint64_t order = 0;
    // Whether its paths are outputs now (it completed).
    bool counted = false;
  };
  struct Path {
    // Every place that names it, in order; the first decides where it is listed.
    std::vector<Place> places;
    // Where the list holds it now, as of the last outputs().
    std::optional<Place> listed;
    bool changed = false;
  };

  void count(Call& call);
  void uncount(Call& call);
  void name(const std::string& path, Place at);
  void unname(const std::string& path, Place at);
  void changed(const std::string& path, Path& p);

  std::uint64_t index_ = 0;
  std::unordered_map<std::string, Call> calls_;
  std::unordered_map<std::string, Path> paths_;
  // Paths whose first place moved since the list was last brought up to date.
  std::vector<std::string> changed_;
  // The list, and where each of its paths is named first (ascending).
  std::shared_ptr<std::vector<std::string>> list_ = std::make_shared<std::vector<std::string>>();
  std::vector<Place> list_places_;
};

}  // namespace quorvel::agents
