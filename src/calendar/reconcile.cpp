#include "calendar/reconcile.h"

#include <algorithm>

#include "common/log.h"
#include "store/store.h"

namespace quorvel::calendar {
namespace {

using json::Json;

constexpr std::string_view kReconcileLog = "quorvel_lib::calendar::engine";

bool is_meeting(const CalendarEvent& e) {
  return !e.declined && !e.cancelled && !e.all_day && e.evidence == Evidence::Meeting && e.start < e.end;
}

// The store's hold while git sync pulls passes; every other refusal of an edit would come again.
bool passes(const Error& error) { return error.message() == kPullingMessage; }

std::string refused_span_key(std::string_view id) { return "span:" + std::string(id); }

// Spans that are closed or saved change the store; an error of either ends the pass.
Result<void> close_left_open(SpanStore& store, const std::vector<Span>& spans, const DateTime& now,
                             const std::vector<TranscriptLine>& today_lines, DismissedKeys& dismissed, bool& changed) {
  const LocalDate today = local_date(now);
  for (const Span& span : spans) {
    if (!span.open || span.source != SpanSource::Calendar || dismissed.contains(refused_span_key(span.id))) continue;
    std::optional<DateTime> end;
    const LocalDate day = local_date(span.ts_start);
    if (days_between(day, today) > 0) {
      TRY(auto lines, store.load_day(day));
      if (!lines.empty()) end = lines.back().t;
    } else {
      std::vector<TranscriptLine> since;
      for (const auto& line : today_lines) {
        if (line.t >= span.ts_start) since.push_back(line);
      }
      end = idle_end(now, now, std::nullopt, talk_samples(since), kTalkSpan, kTalkThreshold);
    }
    if (!end) continue;
    if (auto closed = store.close_span(span.id, *end); !closed) {
      if (passes(closed.error())) return fail(closed.error());
      log::warn(kReconcileLog, "calendar span {} is left open: {}", span.id, closed.error().what());
      dismissed.insert(refused_span_key(span.id));
      continue;
    }
    changed = true;
  }
  return {};
}

}  // namespace

Json to_json(const PendingMeeting& m) {
  Json j = Json::object();
  j["event_id"] = m.event_id;
  j["title"] = m.title;
  j["ts_start"] = format_rfc3339(m.ts_start);
  j["scheduled_end"] = format_rfc3339(m.scheduled_end);
  return j;
}

Json to_json(const std::vector<PendingMeeting>& meetings) {
  Json j = Json::array();
  for (const auto& m : meetings) j.push_back(to_json(m));
  return j;
}

std::vector<TalkSample> talk_samples(const std::vector<TranscriptLine>& lines) {
  std::vector<TalkSample> samples;
  samples.reserve(lines.size());
  for (const auto& line : lines) samples.push_back(TalkSample{line.t, word_count(line.text)});
  return samples;
}

std::vector<TrackedMeeting> plan_meetings(const std::vector<CalendarEvent>& events, Nanos gap) {
  std::vector<const CalendarEvent*> sorted;
  for (const auto& e : events) {
    if (is_meeting(e)) sorted.push_back(&e);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CalendarEvent* a, const CalendarEvent* b) { return a->start < b->start; });
  std::vector<TrackedMeeting> plan;
  plan.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const CalendarEvent& e = *sorted[i];
    TrackedMeeting m{e.title, event_key(e), e.start, e.end, std::nullopt, std::nullopt};
    if (auto next = next_back_to_back(sorted, i, gap)) {
      m.next_start = sorted[*next]->start;
    } else {
      const auto later = std::upper_bound(sorted.begin() + static_cast<std::ptrdiff_t>(i) + 1, sorted.end(), &e,
                                          [](const CalendarEvent* a, const CalendarEvent* b) { return a->start < b->start; });
      if (later != sorted.end()) m.next_window = (*later)->start - kWindowLead;
    }
    plan.push_back(std::move(m));
  }
  return plan;
}

Result<Reconciled> reconcile_spans(SpanStore& store, const std::vector<TrackedMeeting>& plan, const DateTime& now,
                                   const std::vector<TranscriptLine>& today_lines,
                                   const std::vector<std::string>& skipped, DismissedKeys& dismissed,
                                   TrackedMeetings& tracked) {
  Reconciled out;
  const LocalDate today = local_date(now);
  TRY(const std::vector<Span> spans, store.list_spans());
  TRY_VOID(close_left_open(store, spans, now, today_lines, dismissed, out.spans_changed));

  for (const TrackedMeeting& m : plan) {
    if (now < m.start || dismissed.contains(m.key) || contains_key(skipped, m.key)) continue;
    if (auto found = tracked.find(m.key); found != tracked.end()) {
      found->second = m;  // title, times and successor follow the calendar
      continue;
    }
    const DateTime cut_off = m.next_start ? *m.next_start : m.end + kTalkSpan;
    if (now >= cut_off) continue;
    tracked.emplace(m.key, m);
  }

  std::vector<std::string> remove;
  for (const auto& [key, m] : tracked) {
    if (dismissed.contains(key)) {
      remove.push_back(key);
      continue;
    }
    const bool has_span = std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.event_id == key; });
    if (has_span) {
      remove.push_back(key);
      continue;
    }
    const bool user_overlap = std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
      return s.source == SpanSource::User && s.ts_start < m.end && s.ts_end > m.start;
    });
    if (user_overlap) {
      remove.push_back(key);
      dismissed.insert(key);
      continue;
    }

    const LocalDate day = local_date(m.start);
    std::vector<TranscriptLine> other_day;
    if (day != today) {
      TRY(other_day, store.load_day(day));
    }
    const std::vector<TranscriptLine>& lines = day == today ? today_lines : other_day;
    // The lines end where the next meeting's begin, and before a span that begins after the
    // meeting did: a span saved by hand after it, say. The store would refuse a span over either.
    std::optional<DateTime> cut = m.lines_end();
    for (const Span& s : spans) {
      if (s.ts_start > m.start && (!cut || s.ts_start < *cut)) cut = s.ts_start;
    }
    std::vector<TranscriptLine> selected;
    for (const auto& line : lines) {
      if (line.t >= m.start && (!cut || line.t < *cut)) selected.push_back(line);
    }

    std::optional<DateTime> settle_end;
    bool settle = false;
    if (contains_key(skipped, key) || days_between(day, today) > 0) {
      settle = true;
      if (!selected.empty()) settle_end = selected.back().t;
    } else if (!selected.empty()) {
      settle_end = idle_end(now, m.end, cut, talk_samples(selected), kTalkSpan, kTalkThreshold);
      settle = settle_end.has_value();
    } else if (now >= m.end + kTalkSpan || (cut && now >= *cut)) {
      // Nobody spoke: forgotten without a span.
      remove.push_back(key);
      dismissed.insert(key);
      continue;
    }

    if (settle) {
      if (settle_end) {
        auto saved = store.save_span(selected.front().t, *settle_end, m.title, "", SpanSource::Calendar, key, false);
        if (saved) {
          out.spans_changed = true;
        } else if (passes(saved.error())) {
          return fail(saved.error());
        } else {
          log::warn(kReconcileLog, "calendar span for {} is not saved: {}", key, saved.error().what());
        }
      }
      dismissed.insert(key);
      remove.push_back(key);
      continue;
    }
    out.pending.push_back(
        PendingMeeting{key, m.title, selected.empty() ? m.start : selected.front().t, m.end});
  }

  for (const auto& key : remove) tracked.erase(key);
  std::stable_sort(out.pending.begin(), out.pending.end(),
                   [](const PendingMeeting& a, const PendingMeeting& b) { return a.ts_start < b.ts_start; });
  return out;
}

}  // namespace quorvel::calendar
