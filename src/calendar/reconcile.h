#pragma once
// Span reconciliation: today's meetings become pending meetings while they run and calendar spans
// once their talk has died down (or their successor began, or the next meeting's window opened, or
// the user skipped them, or the day ended); calendar spans left open are closed. It saves whole
// closed spans and closes open calendar spans, nothing else. A meeting's span never reaches into
// the next meeting's window nor over a span already in the store. The caller holds the dismissed
// and the tracked lock, in that order, for the whole call, store calls included.
//
// A save or close the store refuses for good (anything but the hold of a git pull, which passes)
// is logged and settles that meeting or span; it never stops the pass, so one refusal cannot
// keep every later meeting pending. A refused close is remembered in `dismissed` as "span:<id>".

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "calendar/records.h"
#include "calendar/span_store.h"
#include "calendar/windows.h"

namespace quorvel::calendar {

struct TrackedMeeting {
  std::string title;
  std::string key;
  DateTime start;
  DateTime end;
  std::optional<DateTime> next_start;  // a back-to-back successor's start, not shifted
  // Otherwise the opening of the next later meeting's capture window (its start less the lead):
  // talk that runs on from one meeting into the next is not the first one's.
  std::optional<DateTime> next_window;
  bool operator==(const TrackedMeeting&) const = default;

  // Where the meeting's lines end (exclusive): the successor's start, else the next window.
  std::optional<DateTime> lines_end() const { return next_start ? next_start : next_window; }
};

struct PendingMeeting {
  std::string event_id;
  std::string title;
  DateTime ts_start;  // the first line recorded for the meeting, else the event's start
  DateTime scheduled_end;
  bool operator==(const PendingMeeting&) const = default;
};

json::Json to_json(const PendingMeeting& meeting);
json::Json to_json(const std::vector<PendingMeeting>& meetings);

using DismissedKeys = std::set<std::string>;
using TrackedMeetings = std::unordered_map<std::string, TrackedMeeting>;

// Today's real meetings (evidence meeting only), sorted by start, with their successors.
std::vector<TrackedMeeting> plan_meetings(const std::vector<CalendarEvent>& events, Nanos gap = kBackToBackGap);

struct Reconciled {
  std::vector<PendingMeeting> pending;  // sorted by ts_start
  bool spans_changed = false;
};

// The first store error that may pass (reading, or the pull's hold) ends the pass; what was done
// before it stays done, and the removals the pass collected are not applied.
Result<Reconciled> reconcile_spans(SpanStore& store, const std::vector<TrackedMeeting>& plan, const DateTime& now,
                                   const std::vector<TranscriptLine>& today_lines,
                                   const std::vector<std::string>& skipped, DismissedKeys& dismissed,
                                   TrackedMeetings& tracked);

std::vector<TalkSample> talk_samples(const std::vector<TranscriptLine>& lines);

}  // namespace quorvel::calendar
