// The cost of one calendar engine pass with 3 providers and 50 events a day, against reading the
// event cache file alone (the baseline every pass that looks at the cache pays at least).
//
// The store holds 60 days of transcript lines (the 40-line-an-hour pace of a busy day) with a few
// spans; the cache holds the 15 days it can hold, 150 events each. Passes run at 15 s steps on a
// manual clock: most reuse the last fetch, one a minute asks the providers and rewrites the cache,
// one an hour refreshes the week.

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.h"

#include "calendar/engine_loop.h"
#include "calendar/evidence.h"
#include "common/clock.h"
#include "store/store.h"

using namespace quorvel;
using namespace quorvel::calendar;

namespace {

using bench::ms_since;
using bench::median;
using bench::Stopwatch;

DateTime at(std::string_view text) { return parse_rfc3339(text).value(); }

class MemoryProvider final : public ProviderClient {
 public:
  explicit MemoryProvider(ProviderKind kind) : kind_(kind) {}
  ProviderKind kind() const override { return kind_; }
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate date) override {
    std::vector<CalendarEvent> events;
    const DateTime day = DateTime{std::chrono::sys_days{date}, 0};
    for (int i = 0; i < 50; ++i) {
      CalendarEvent e;
      e.provider = kind_;
      e.id = fmt::format("{}-{}", format_date(date), i);
      e.title = fmt::format("Meeting {} with the team", i);
      e.start = day + std::chrono::minutes(7 * 60 + i * 15);
      e.end = e.start + std::chrono::minutes(i % 3 == 0 ? 30 : 12);
      e.evidence = meeting_link_evidence(std::nullopt, i % 2 ? "https://meet.google.com/abc-defg-hij" : "", e.title);
      events.push_back(std::move(e));
    }
    return events;
  }

 private:
  ProviderKind kind_;
};

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() / fmt::format("quorvel-calendar-bench-{}", ::getpid());
  std::filesystem::create_directories(root);
  auto store = std::make_shared<Store>(root / "transcripts");
  const DateTime today = at("2025-03-04T00:00:00Z");
  for (int d = -59; d <= 0; ++d) {
    const DateTime day = today + std::chrono::hours(24 * d);
    for (int i = 0; i < 400; ++i) {
      const DateTime t = day + std::chrono::seconds(7 * 3600 + i * 90);
      (void)store->append_line(t, 4000, "A line of about the usual length for one spoken sentence here.", "en");
    }
    (void)store->save_span(day + std::chrono::seconds(7 * 3600), day + std::chrono::seconds(7 * 3600 + 90 * 40),
                           "Planning", "", SpanSource::User, std::nullopt, false);
  }

  ManualClock clock(at("2025-03-04T06:59:00Z").instant);
  auto engine = std::make_shared<CalendarEngine>(root / "data", clock);
  for (auto kind : {ProviderKind::Google, ProviderKind::Microsoft, ProviderKind::Ics}) {
    engine->add_provider(std::make_shared<MemoryProvider>(kind));
  }
  const std::vector<ProviderKind> enabled = {ProviderKind::Google, ProviderKind::Microsoft, ProviderKind::Ics};
  // Fill the cache's fifteen days.
  for (int d = -7; d <= 7; ++d) {
    const LocalDate date{std::chrono::sys_days{std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::March,
                                                                           std::chrono::day{4}}} +
                         std::chrono::days{d}};
    std::vector<CalendarEvent> events;
    for (auto kind : enabled) {
      auto got = MemoryProvider(kind).fetch_events(date).value();
      events.insert(events.end(), got.begin(), got.end());
    }
    (void)engine->cache().put(date, CachedDay{clock.local_now(), std::move(events)}, local_date(clock.local_now()));
  }
  const auto cache_bytes = std::filesystem::file_size(engine->cache().path());

  std::vector<double> baseline;
  for (int i = 0; i < 200; ++i) {
    auto start = Stopwatch::now();
    auto day = engine->cache().get(local_date(clock.local_now()));
    baseline.push_back(ms_since(start));
    if (!day) return 1;
  }

  EngineLoopLinks links;
  links.engine = engine;
  links.store = store_spans(store);
  links.enabled_kinds = [&] { return enabled; };
  links.skipped_keys = [] { return std::vector<std::string>{}; };
  links.clock = &clock;
  EngineLoop loop(std::move(links));
  (void)loop.pass();  // the first pass refreshes the week

  std::vector<double> reuse, fetching, refreshing;
  for (int step = 1; step <= 4 * 60 * 3; ++step) {  // three hours of passes, 15 s apart
    clock.advance(std::chrono::seconds(15));
    auto start = Stopwatch::now();
    (void)loop.pass();
    const double ms = ms_since(start);
    if (step % (4 * 60) == 0) {
      refreshing.push_back(ms);
    } else if (step % 4 == 0) {
      fetching.push_back(ms);
    } else {
      reuse.push_back(ms);
    }
  }
  const double base = median(baseline);
  fmt::print("cache file: {} bytes, 15 days x 150 events; store: 60 days x 400 lines\n\n", cache_bytes);
  fmt::print("{:<52}{:>10}  {}\n", "measure (median)", "ms", "ratio");
  fmt::print("{:<52}{:>10.3f}  1 (baseline)\n", "read and parse the cache file (cache_get)", base);
  fmt::print("{:<52}{:>10.3f}  {:.2f}x\n", "engine pass, last fetch reused (3 of 4 passes)", median(reuse),
             median(reuse) / base);
  fmt::print("{:<52}{:>10.3f}  {:.2f}x\n", "engine pass asking 3 providers (1 a minute)", median(fetching),
             median(fetching) / base);
  fmt::print("{:<52}{:>10.3f}  {:.2f}x (goal: at most 8x)\n", "engine pass with the week's refresh (1 an hour)",
             median(refreshing), median(refreshing) / base);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
