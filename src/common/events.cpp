#include "common/events.h"

#include "common/log.h"

namespace quorvel {

namespace {
constexpr std::string_view kEvents[] = {
    event::kCaptureChanged,    event::kStatusChanged,       event::kAudioLevel,
    event::kTranscriptLine,    event::kTranscriptLineUpdated, event::kTranscriptionSpeed,
    event::kModelProgress,     event::kModelBenchmarkStarted, event::kSpansChanged,
    event::kCalendarPending,   event::kCalendarEvents,      event::kCalendarStatus,
    event::kShortcutSpan,      event::kAgentsCatalog,       event::kAgentUpdate,
    event::kGitChanged,        event::kConfigHideDockIcon,  event::kMenuHistory,
};
}  // namespace

std::span<const std::string_view> event_names() { return kEvents; }

void emit_or_warn(EventSink& sink, std::string_view name, const json::Json& payload, std::string_view target) {
  if (auto sent = sink.emit(name, payload); !sent) {
    log::warn(target, "could not emit {}: {}", name, sent.error().what());
  }
}

}  // namespace quorvel
