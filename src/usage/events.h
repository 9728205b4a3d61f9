#pragma once
// Usage events: one fact about the use of the program as it travels to the usage service. An
// event is its name and its fields in writing order; the builders below are the only places that
// give each variant its keys, so the order of keys is fixed here and nowhere else. Optional fields
// that are absent are left out, never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "usage/usage_file.h"

namespace quorvel::usage {

struct Event {
  std::string name;
  json::Json fields = json::Json::object();
  bool operator==(const Event&) const = default;
};
// {"name":…, then the fields}.
json::Json to_json(const Event& event);

enum class AppEventKind { Launched, StateChanged, DayEnded, Exited };
// The snapshot's keys, then the statistics' keys.
Event app_event(AppEventKind kind, const json::Json& snapshot, const DayStats& stats);

// Which span a span event concerns, without saying which: its salted reference and its source.
struct SpanContext {
  std::string span_ref;
  std::string source;  // "user" or "calendar"
  bool operator==(const SpanContext&) const = default;
};
Event span_opened(const SpanContext& span);
Event span_closed(const SpanContext& span, std::uint32_t duration_min);
Event span_saved(const SpanContext& span, std::uint32_t duration_min, std::uint32_t saved_after_min, bool untitled);
Event span_resized(const SpanContext& span, std::uint32_t duration_min);
Event span_named(const SpanContext& span, std::uint32_t untitled_min);
Event span_renamed(const SpanContext& span, bool title_changed, bool notes_changed);
Event span_deleted(const SpanContext& span, std::uint32_t duration_min, std::uint32_t age_days);
Event transcript_purged(std::uint32_t minutes, std::uint32_t spans);

Event git_initialized();
Event git_pushed(std::uint32_t remotes, bool retry, bool after_rebase);
Event git_push_failed(std::string_view problem);
Event git_conflict_detected(std::optional<std::string> agent);
Event git_conflict_resolved(std::string agent);

// `provider` is the calendar's provider kind ("google", "apple", "microsoft", "ics"); nothing
// for a kind no event knows.
std::optional<Event> calendar_connected(std::string_view provider);
std::optional<Event> calendar_disconnected(std::string_view provider);

Event mcp_client_connected(std::string_view transport, std::string client, std::string client_version);
Event usage_sharing_disabled();

// Which onboarding run an onboarding event belongs to.
struct OnboardingContext {
  std::string onboarding_id;
  std::uint64_t elapsed_s = 0;
};
Event onboarding_event(std::string_view name, const OnboardingContext& run);

}  // namespace quorvel::usage
