#pragma once
// The events the backend sends to the page, each a name and one JSON payload. A failed send never
// changes what the sender does: it is logged as a warning under the sender's target.

#include <span>
#include <string_view>

#include "common/event_sink.h"
#include "common/json.h"

namespace quorvel {

namespace event {
inline constexpr std::string_view kCaptureChanged = "capture:changed";
inline constexpr std::string_view kStatusChanged = "status:changed";
inline constexpr std::string_view kAudioLevel = "audio:level";
inline constexpr std::string_view kTranscriptLine = "transcript:line";
inline constexpr std::string_view kTranscriptLineUpdated = "transcript:line_updated";
inline constexpr std::string_view kTranscriptionSpeed = "transcription:speed";
inline constexpr std::string_view kModelProgress = "model:progress";
inline constexpr std::string_view kModelBenchmarkStarted = "model:benchmark_started";
inline constexpr std::string_view kSpansChanged = "spans:changed";
inline constexpr std::string_view kCalendarPending = "calendar:pending";
inline constexpr std::string_view kCalendarEvents = "calendar:events";
inline constexpr std::string_view kCalendarStatus = "calendar:status";
inline constexpr std::string_view kShortcutSpan = "shortcut:span";
inline constexpr std::string_view kAgentsCatalog = "agents:catalog";
inline constexpr std::string_view kAgentUpdate = "agent:update";
inline constexpr std::string_view kGitChanged = "git:changed";
inline constexpr std::string_view kConfigHideDockIcon = "config:hide_dock_icon";
// The page listens to it; nothing in the backend sends it.
inline constexpr std::string_view kMenuHistory = "menu:history";
}  // namespace event

// Every event the page may receive.
std::span<const std::string_view> event_names();

// Sends an event; a failure is logged at warn level as "could not emit {name}: {error}".
void emit_or_warn(EventSink& sink, std::string_view name, const json::Json& payload, std::string_view target);

}  // namespace quorvel
