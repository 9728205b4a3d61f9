#include "agents/events.h"

#include <algorithm>
#include <unordered_set>

namespace quorvel::agents {

using json::Json;

std::string_view state_name(SessionState state) {
  switch (state) {
    case SessionState::Starting:
      return "starting";
    case SessionState::Running:
      return "running";
    case SessionState::Idle:
      return "idle";
    case SessionState::Error:
      return "error";
    case SessionState::Dead:
      return "dead";
  }
  return "dead";
}

Json status_event(SessionState state, const std::optional<std::string>& error) {
  Json e{{"type", "status"}, {"state", state_name(state)}};
  if (error) e["error"] = *error;
  return e;
}

Json text_event(std::string_view type, std::string_view text) { return Json{{"type", type}, {"text", text}}; }

Json write_file_event(std::string_view path) { return Json{{"type", "write_file"}, {"path", path}}; }

Json queue_cleared_event(const std::vector<std::string>& prompts) {
  return Json{{"type", "queue_cleared"}, {"prompts", prompts}};
}

Json session_info_event(std::string_view name) { return Json{{"type", "session_info"}, {"name", name}}; }

std::string event_time_text(const DateTime& t) { return format_rfc3339(t, ZeroOffset::Numeric); }

Json agent_update(std::string_view span_id, std::string_view session_id, std::string_view at, const Json& event) {
  return Json{{"span_id", span_id}, {"session_id", session_id}, {"at", at}, {"event", event}};
}

namespace {

std::vector<std::string> string_elements(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string string_or_empty(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void OutputsFold::add(const Json& e) {
  const std::size_t i = index_++;
  if (!e.is_object()) return;
  auto type_it = e.find("type");
  if (type_it == e.end() || !type_it->is_string()) return;
  const auto& type = type_it->get_ref<const std::string&>();
  auto id_it = e.find("id");
  bool string_id = id_it != e.end() && id_it->is_string();
  if (type == "tool_call" && string_id) {
    Call c;
    c.kind = string_or_empty(e, "kind");
    c.status = string_or_empty(e, "status");
    if (auto it = e.find("locations"); it != e.end()) c.locations = string_elements(*it);
    if (auto it = e.find("shell_writes"); it != e.end()) {
      for (auto& w : string_elements(*it)) {
        if (c.shell_write_set.insert(w).second) c.shell_writes.push_back(std::move(w));
      }
    }
    c.order = i;
    calls_[id_it->get<std::string>()] = std::move(c);
  } else if (type == "tool_call_update" && string_id) {
    auto found = calls_.find(id_it->get<std::string>());
    if (found == calls_.end()) return;
    Call& c = found->second;
    if (auto it = e.find("status"); it != e.end() && it->is_string()) c.status = it->get<std::string>();
    if (auto it = e.find("locations"); it != e.end() && it->is_array()) c.locations = string_elements(*it);
    if (auto it = e.find("shell_writes"); it != e.end() && it->is_array()) {
      for (auto& w : string_elements(*it)) {
        if (c.shell_write_set.insert(w).second) c.shell_writes.push_back(std::move(w));
      }
    }
  } else if (type == "write_file") {
    if (auto it = e.find("path"); it != e.end() && it->is_string()) writes_.emplace_back(i, it->get<std::string>());
  }
}

std::vector<std::string> OutputsFold::outputs() const {
  std::vector<std::pair<std::size_t, const std::string*>> found;
  for (const auto& [order, p] : writes_) found.emplace_back(order, &p);
  for (const auto& [id, c] : calls_) {
    if (c.status != "completed") continue;
    if (c.kind == "edit") {
      for (const auto& p : c.locations) found.emplace_back(c.order, &p);
    }
    for (const auto& p : c.shell_writes) found.emplace_back(c.order, &p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;
  for (const auto& [order, p] : found) {
    if (seen.insert(*p).second) paths.push_back(*p);
  }
  return paths;
}

std::vector<std::string> session_outputs(const std::vector<Json>& events) {
  OutputsFold fold;
  for (const auto& e : events) fold.add(e);
  return fold.outputs();
}

}  // namespace quorvel::agents
