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
  const std::uint64_t i = index_++;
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
    auto [slot, fresh] = calls_.try_emplace(id_it->get<std::string>());
    if (!fresh) uncount(slot->second);
    slot->second = std::move(c);
    count(slot->second);
  } else if (type == "tool_call_update" && string_id) {
    auto found = calls_.find(id_it->get_ref<const std::string&>());
    if (found == calls_.end()) return;
    Call& c = found->second;
    auto status = e.find("status");
    if (status != e.end() && !status->is_string()) status = e.end();
    auto locations = e.find("locations");
    if (locations != e.end() && !locations->is_array()) locations = e.end();
    // A call whose paths change as a whole is taken out of the list and put back; new shell
    // writes of a call that stays listed go after its other paths.
    const bool whole = locations != e.end() ||
                       (status != e.end() && (status->get_ref<const std::string&>() == "completed") != c.counted);
    if (whole) uncount(c);
    if (status != e.end()) c.status = status->get<std::string>();
    if (locations != e.end()) c.locations = string_elements(*locations);
    if (auto it = e.find("shell_writes"); it != e.end() && it->is_array()) {
      for (auto& w : string_elements(*it)) {
        if (!c.shell_write_set.insert(w).second) continue;
        c.shell_writes.push_back(std::move(w));
        if (c.counted) {
          const std::size_t before = (c.kind == "edit" ? c.locations.size() : 0) + c.shell_writes.size() - 1;
          name(c.shell_writes.back(), Place{c.order, before});
        }
      }
    }
    if (whole) count(c);
  } else if (type == "write_file") {
    if (auto it = e.find("path"); it != e.end() && it->is_string()) name(it->get_ref<const std::string&>(), Place{i, 0});
  }
}

void OutputsFold::count(Call& call) {
  if (call.counted || call.status != "completed") return;
  call.counted = true;
  std::uint64_t sub = 0;
  if (call.kind == "edit") {
    for (const auto& p : call.locations) name(p, Place{call.order, sub++});
  }
  for (const auto& p : call.shell_writes) name(p, Place{call.order, sub++});
}

void OutputsFold::uncount(Call& call) {
  if (!call.counted) return;
  call.counted = false;
  std::uint64_t sub = 0;
  if (call.kind == "edit") {
    for (const auto& p : call.locations) unname(p, Place{call.order, sub++});
  }
  for (const auto& p : call.shell_writes) unname(p, Place{call.order, sub++});
}

void OutputsFold::name(const std::string& path, Place at) {
  auto [it, fresh] = paths_.try_emplace(path);
  auto& places = it->second.places;
  if (places.empty() || places.back() < at) {
    places.push_back(at);
  } else {
    places.insert(std::lower_bound(places.begin(), places.end(), at), at);
  }
  if (places.front() == at) changed(it->first, it->second);
}

void OutputsFold::unname(const std::string& path, Place at) {
  auto it = paths_.find(path);
  if (it == paths_.end()) return;
  auto& places = it->second.places;
  auto pos = std::lower_bound(places.begin(), places.end(), at);
  if (pos == places.end() || *pos != at) return;
  const bool first = pos == places.begin();
  places.erase(pos);
  if (first) changed(it->first, it->second);
}

void OutputsFold::changed(const std::string& path, Path& p) {
  if (p.changed) return;
  p.changed = true;
  changed_.push_back(path);
}

OutputsFold::Paths OutputsFold::outputs() {
  if (changed_.empty()) return list_;
  std::vector<std::pair<Place, const std::string*>> add;
  std::vector<Place> drop;
  for (const auto& path : changed_) {
    auto it = paths_.find(path);
    Path& p = it->second;
    p.changed = false;
    std::optional<Place> now;
    if (!p.places.empty()) now = p.places.front();
    if (now != p.listed) {
      if (p.listed) drop.push_back(*p.listed);
      if (now) add.emplace_back(*now, &it->first);
      p.listed = now;
    }
    if (!now) paths_.erase(it);
  }
  changed_.clear();
  std::sort(add.begin(), add.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(drop.begin(), drop.end());
  if (drop.empty() && (add.empty() || list_places_.empty() || list_places_.back() < add.front().first)) {
    // What is new lands at the end (the usual case): appended, unless a caller holds the list.
    if (add.empty()) return list_;
    if (list_.use_count() > 1) list_ = std::make_shared<std::vector<std::string>>(*list_);
    for (const auto& [at, path] : add) {
      list_->push_back(*path);
      list_places_.push_back(at);
    }
    return list_;
  }
  // Changes before the end: one pass over the list, taking out and putting in.
  const bool own = list_.use_count() == 1;
  auto out = std::make_shared<std::vector<std::string>>();
  std::vector<Place> places;
  out->reserve(list_->size() + add.size() - drop.size());
  places.reserve(out->capacity());
  std::size_t a = 0, d = 0;
  for (std::size_t i = 0; i < list_->size(); ++i) {
    const Place at = list_places_[i];
    for (; a < add.size() && add[a].first < at; ++a) {
      out->push_back(*add[a].second);
      places.push_back(add[a].first);
    }
    if (d < drop.size() && drop[d] == at) {
      ++d;
      continue;
    }
    out->push_back(own ? std::move((*list_)[i]) : (*list_)[i]);
    places.push_back(at);
  }
  for (; a < add.size(); ++a) {
    out->push_back(*add[a].second);
    places.push_back(add[a].first);
  }
  list_ = std::move(out);
  list_places_ = std::move(places);
  return list_;
}

std::vector<std::string> session_outputs(const std::vector<Json>& events) {
  OutputsFold fold;
  for (const auto& e : events) fold.add(e);
  return *fold.outputs();
}

}  // namespace quorvel::agents
