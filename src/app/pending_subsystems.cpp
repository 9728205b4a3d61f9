#include "app/pending_subsystems.h"

#include <algorithm>
#include <array>


namespace quorvel {

bool CalendarEngine::is_event_span_open(std::string_view, const DateTime&) { return false; }

std::shared_ptr<CalendarEngine> load_event_cache(const std::filesystem::path&) {
  return std::make_shared<CalendarEngine>();
}

void restore_connections(CalendarEngine&, const Config&) {}

void init_windows(CalendarEngine&, const std::vector<std::string>&, const DateTime&) {}

Result<void> spawn_calendar_engine(std::shared_ptr<CalendarEngine>, std::shared_ptr<Store>,
                                   std::shared_ptr<EventSink>) {
  return {};
}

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
