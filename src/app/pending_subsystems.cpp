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

void DesktopServices::set_ui_language(std::string_view code) {
  std::lock_guard lock(mutex_);
  ui_language_ = code;
}

std::string DesktopServices::ui_language() const {
  std::lock_guard lock(mutex_);
  return ui_language_;
}

bool has_language_catalog(std::string_view code) {
  static constexpr std::array<std::string_view, 38> kCodes = {
      "be", "bg", "bs", "ca", "cs", "cy", "da", "de", "el", "en", "es", "et", "eu",
      "fi", "fr", "ga", "gl", "hr", "hu", "is", "it", "lb", "lt", "lv", "mk", "mt",
      "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "uk"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::optional<json::Json> build_snapshot(const Config&, const json::Json&) { return json::Json::object(); }

}  // namespace quorvel
