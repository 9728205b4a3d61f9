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

void GitSync::update_settings(GitSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

void GitSync::set_git_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void GitSync::set_agent_provider(std::function<void()> provider) {
  std::lock_guard lock(mutex_);
  agent_provider_ = std::move(provider);
}

std::shared_ptr<GitSync> git_sync_start(std::shared_ptr<Store>, GitSettings settings) {
  auto sync = std::make_shared<GitSync>();
  sync->update_settings(std::move(settings));
  return sync;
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

}  // namespace quorvel
