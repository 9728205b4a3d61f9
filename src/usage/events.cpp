#include "usage/events.h"

#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

using json::Json;

Event span_event(std::string_view name, const SpanContext& span) {
  Event e{std::string(name)};
  e.fields["span_ref"] = span.span_ref;
  e.fields["source"] = span.source;
  return e;
}

std::string_view app_event_name(AppEventKind kind) {
  switch (kind) {
    case AppEventKind::Launched: return "app_launched";
    case AppEventKind::StateChanged: return "app_state_changed";
    case AppEventKind::DayEnded: return "app_day_ended";
    case AppEventKind::Exited: return "app_exited";
  }
  return "app_launched";
}

}  // namespace

Json to_json(const Event& event) {
  Json out = Json::object();
  out["name"] = event.name;
  if (event.fields.is_object()) {
    for (const auto& [key, value] : event.fields.items()) out[key] = value;
  }
  return out;
}

Event app_event(AppEventKind kind, const Json& snapshot, const DayStats& stats) {
  Event e{std::string(app_event_name(kind))};
  if (snapshot.is_object()) {
    for (const auto& [key, value] : snapshot.items()) e.fields[key] = value;
  }
  write_day_stats(stats, e.fields);
  return e;
}

Event span_opened(const SpanContext& span) { return span_event("span_opened", span); }

Event span_closed(const SpanContext& span, std::uint32_t duration_min) {
  Event e = span_event("span_closed", span);
  e.fields["duration_min"] = duration_min;
  return e;
}

Event span_saved(const SpanContext& span, std::uint32_t duration_min, std::uint32_t saved_after_min, bool untitled) {
  Event e = span_event("span_saved", span);
  e.fields["duration_min"] = duration_min;
  e.fields["saved_after_min"] = saved_after_min;
  e.fields["untitled"] = untitled;
  return e;
}

Event span_resized(const SpanContext& span, std::uint32_t duration_min) {
  Event e = span_event("span_resized", span);
  e.fields["duration_min"] = duration_min;
  return e;
}

Event span_named(const SpanContext& span, std::uint32_t untitled_min) {
  Event e = span_event("span_named", span);
  e.fields["untitled_min"] = untitled_min;
  return e;
}

Event span_renamed(const SpanContext& span, bool title_changed, bool notes_changed) {
  Event e = span_event("span_renamed", span);
  e.fields["title_changed"] = title_changed;
  e.fields["notes_changed"] = notes_changed;
  return e;
}

Event span_deleted(const SpanContext& span, std::uint32_t duration_min, std::uint32_t age_days) {
  Event e = span_event("span_deleted", span);
  e.fields["duration_min"] = duration_min;
  e.fields["age_days"] = age_days;
  return e;
}

Event transcript_purged(std::uint32_t minutes, std::uint32_t spans) {
  return Event{"transcript_purged", Json{{"minutes", minutes}, {"spans", spans}}};
}

Event git_initialized() { return Event{"git_initialized"}; }

Event git_pushed(std::uint32_t remotes, bool retry, bool after_rebase) {
  return Event{"git_pushed",
               Json{{"remotes", remotes}, {"trigger", retry ? "retry" : "commit"}, {"after_rebase", after_rebase}}};
}

Event git_push_failed(std::string_view problem) { return Event{"git_push_failed", Json{{"problem", problem}}}; }

Event git_conflict_detected(std::optional<std::string> agent) {
  Event e{"git_conflict_detected"};
  if (agent) e.fields["agent"] = std::move(*agent);
  return e;
}

Event git_conflict_resolved(std::string agent) { return Event{"git_conflict_resolved", Json{{"agent", std::move(agent)}}}; }

std::optional<Event> calendar_connected(std::string_view provider) {
  auto text = calendar_provider_text(provider);
  if (!text) return std::nullopt;
  return Event{"calendar_connected", Json{{"provider", *text}}};
}

std::optional<Event> calendar_disconnected(std::string_view provider) {
  auto text = calendar_provider_text(provider);
  if (!text) return std::nullopt;
  return Event{"calendar_disconnected", Json{{"provider", *text}}};
}

Event mcp_client_connected(std::string_view transport, std::string client, std::string client_version) {
  return Event{"mcp_client_connected",
               Json{{"transport", transport}, {"client", std::move(client)}, {"client_version", std::move(client_version)}}};
}

Event usage_sharing_disabled() { return Event{"usage_sharing_disabled"}; }

Event onboarding_event(std::string_view name, const OnboardingContext& run) {
  return Event{std::string(name), Json{{"onboarding_id", run.onboarding_id}, {"elapsed_s", run.elapsed_s}}};
}

}  // namespace quorvel::usage
