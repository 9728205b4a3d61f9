#pragma once
// Fixtures of the calendar tests: times from text, events and lines in a few words, providers
// that answer from a script (per day, with failures and call counters), and a span store that
// records every call on its way to a real store in a temporary folder.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/engine.h"
#include "calendar/provider.h"
#include "calendar/span_store.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace quorvel::calendar::test {

inline DateTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(DateTime{});
}

inline LocalDate date(std::string_view text) { return parse_date(text).value(); }

// A time of the test day 2025-03-04 at UTC: "10:30" or "10:30:15".
inline DateTime hm(std::string_view clock) {
  std::string text = "2025-03-04T" + std::string(clock);
  if (clock.size() == 5) text += ":00";
  return at(text + "Z");
}

inline CalendarEvent event(std::string id, std::string_view from, std::string_view to,
                           Evidence evidence = Evidence::Meeting, ProviderKind provider = ProviderKind::Google) {
  CalendarEvent e;
  e.provider = provider;
  e.id = std::move(id);
  e.title = "Meeting " + e.id;
  e.start = hm(from);
  e.end = hm(to);
  e.evidence = evidence;
  return e;
}

// `words` words of text.
inline std::string words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "w" : " w";
  return text;
}

class ScriptedProvider final : public ProviderClient {
 public:
  explicit ScriptedProvider(ProviderKind kind) : kind_(kind) {}
  ProviderKind kind() const override { return kind_; }

  Result<std::vector<CalendarEvent>> fetch_events(LocalDate day) override {
    std::lock_guard lock(mutex_);
    ++calls_[day];
    ++total_;
    if (failing_all_ || failing_.contains(day)) return fail("the calendar service is unreachable");
    auto found = days_.find(day);
    return found == days_.end() ? std::vector<CalendarEvent>{} : found->second;
  }

  void answer(LocalDate day, std::vector<CalendarEvent> events) {
    std::lock_guard lock(mutex_);
    for (auto& e : events) e.provider = kind_;
    days_[day] = std::move(events);
  }
  void fail_day(LocalDate day, bool failing = true) {
    std::lock_guard lock(mutex_);
    if (failing) {
      failing_.insert({day, true});
    } else {
      failing_.erase(day);
    }
  }
  void fail_all(bool failing = true) {
    std::lock_guard lock(mutex_);
    failing_all_ = failing;
  }
  int calls(LocalDate day) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(day);
    return found == calls_.end() ? 0 : found->second;
  }
  int total_calls() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  ProviderKind kind_;
  mutable std::mutex mutex_;
  std::map<LocalDate, std::vector<CalendarEvent>> days_;
  std::map<LocalDate, bool> failing_;
  bool failing_all_ = false;
  std::map<LocalDate, int> calls_;
  int total_ = 0;
};

// Records the calendar's store calls and passes them to a real store; can be told to fail.
class RecordingStore final : public SpanStore {
 public:
  explicit RecordingStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  Result<std::vector<Span>> list_spans() override {
    note("list_spans");
    if (failing("list_spans")) return fail("the store is unreadable");
    return store_->list_spans();
  }
  Result<std::vector<TranscriptLine>> load_day(LocalDate day) override {
    note("load_day " + format_date(day));
    if (failing("load_day")) return fail("the day file is unreadable");
    return store_->load_day(day);
  }
  Result<Span> close_span(std::string_view id, const DateTime& end) override {
    note("close_span " + format_rfc3339(end));
    if (failing("close_span")) return fail("the day file is unreadable");
    return store_->close_span(id, end);
  }
  Result<Span> save_span(const DateTime& start, const DateTime& end, std::string title, std::string notes,
                         SpanSource source, std::optional<std::string> event_id, bool untitled) override {
    note("save_span " + event_id.value_or("-") + " " + format_rfc3339(start) + " " + format_rfc3339(end));
    if (failing("save_span")) return fail(failure());
    return store_->save_span(start, end, std::move(title), std::move(notes), source, std::move(event_id), untitled);
  }

  // `save_span` fails with `message` (the store's hold during a git pull unless told).
  void fail_on(std::string op, std::string message = std::string(kPullingMessage)) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(op);
    failure_ = std::move(message);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The saves and closes, in order.
  std::vector<std::string> edits() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.starts_with("save_span") || c.starts_with("close_span")) out.push_back(c);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  bool failing(std::string_view op) {
    std::lock_guard lock(mutex_);
    return failing_ == op;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::shared_ptr<Store> store_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string failing_;
  std::string failure_;
};

// A real store in a temporary folder, behind a recorder.
struct StoreFixture {
  quorvel::test::TempDir dir;
  std::shared_ptr<Store> real = std::make_shared<Store>(dir.path() / "transcripts");
  RecordingStore store{real};

  // One line at `clock` (see hm) with `n` words.
  void say(std::string_view clock, std::size_t n) {
    ASSERT_TRUE(real->append_line(hm(clock), 1000, words(n), std::nullopt).has_value());
  }
  // A line every `step` seconds from `from` until before `to`, each with `n` words.
  void talk(std::string_view from, std::string_view to, int step_s, std::size_t n) {
    for (DateTime t = hm(from); t < hm(to); t = t + std::chrono::seconds(step_s)) {
      ASSERT_TRUE(real->append_line(t, 1000, words(n), std::nullopt).has_value());
    }
  }
};

}  // namespace quorvel::calendar::test

#include "calendar/engine_loop.h"
#include "common/clock.h"
#include "support/recording_sink.h"

namespace quorvel::calendar::test {

// "in <key>", "next <key> <capture time>", "clear" or "unavailable".
inline std::string describe(const CaptureWindowAnswer& answer) {
  if (auto* m = std::get_if<WindowInMeeting>(&answer.answer)) return "in " + m->event_id;
  if (auto* u = std::get_if<WindowUpcoming>(&answer.answer)) {
    return "next " + u->event_id + " " + format_rfc3339(u->capture_at).substr(11, 8);
  }
  if (std::holds_alternative<WindowClear>(answer.answer)) return "clear";
  return "unavailable";
}

inline std::vector<std::string> pending_keys(const std::vector<PendingMeeting>& pending) {
  std::vector<std::string> keys;
  for (const auto& m : pending) keys.push_back(m.event_id);
  return keys;
}

// An engine over a scripted Google calendar, a recorded real store and a manual clock at UTC.
struct EngineFixture : StoreFixture {
  quorvel::test::TempDir data;
  ManualClock clock{hm("08:00").instant};
  std::shared_ptr<CalendarEngine> engine = std::make_shared<CalendarEngine>(data.path(), clock);
  std::shared_ptr<ScriptedProvider> google = std::make_shared<ScriptedProvider>(ProviderKind::Google);
  std::shared_ptr<ScriptedProvider> ics = std::make_shared<ScriptedProvider>(ProviderKind::Ics);
  std::vector<ProviderKind> enabled = {ProviderKind::Google};
  std::vector<std::string> skipped;
  std::shared_ptr<quorvel::test::RecordingSink> events = std::make_shared<quorvel::test::RecordingSink>();
  std::vector<Notice> notices;

  EngineFixture() {
    engine->add_provider(google);
    engine->add_provider(ics);
  }
  DateTime now() const { return clock.local_now(); }
  void to(std::string_view time) { clock.set(hm(time).instant); }
  SyncOutcome tick() {
    auto outcome = engine->sync_tick(store, enabled, now(), skipped);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().what();
    return outcome.value_or(SyncOutcome{});
  }
  EngineLoop loop() {
    EngineLoopLinks links;
    links.engine = engine;
    links.store = std::shared_ptr<SpanStore>(std::shared_ptr<SpanStore>{}, &store);
    links.enabled_kinds = [this] { return enabled; };
    links.skipped_keys = [this] { return skipped; };
    links.events = events;
    links.notify_meeting_due = [this](const Notice& n) { notices.push_back(n); };
    links.clock = &clock;
    return EngineLoop(std::move(links));
  }
};

}  // namespace quorvel::calendar::test
