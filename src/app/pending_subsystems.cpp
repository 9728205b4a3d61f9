#include "app/pending_subsystems.h"

#include <algorithm>
#include <array>


namespace quorvel {

void restore_connections(calendar::CalendarEngine&, const Config&) {}

void AgentManager::load_cached_probes(json::Json probes) {
  std::lock_guard lock(mutex_);
  if (!catalog_) catalog_ = std::move(probes);
}

std::optional<json::Json> AgentManager::cached_catalog() const {
  std::lock_guard lock(mutex_);
  return catalog_;
}

std::optional<json::Json> read_probes(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("entries")) return std::nullopt;
  return std::move(*parsed);
}

std::optional<json::Json> refresh_catalog(AgentManager& agents, std::chrono::seconds) {
  return agents.cached_catalog();
}

std::optional<json::Json> build_snapshot(const Config&, const json::Json&) { return json::Json::object(); }

}  // namespace quorvel
