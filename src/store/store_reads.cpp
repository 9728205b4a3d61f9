// The read operations of the store. Except list_days, each shares the files lock while it reads;
// none writes a day file, and none waits for appends or edits (see store.h).

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include "common/files.h"
#include "common/log.h"
#include "store/day_file.h"
#include "store/lower_case.h"
#include "store/spans.h"
#include "store/store.h"

namespace quorvel {
namespace {

constexpr std::string_view kStoreReadsLog = "quorvel_lib::store";

// One bucket a millisecond of the day is as fine as the counts can tell apart.
constexpr std::uint64_t kMaxMinimapBuckets = 86'400'000;

std::vector<TranscriptLine> to_lines(std::vector<Record>&& records) {
  std::vector<TranscriptLine> lines;
  lines.reserve(records.size());
  for (auto& r : records) lines.push_back(TranscriptLine{r.t, r.d, std::move(r.text), std::move(r.lang)});
  return lines;
}

struct Cursor {
  LocalDate day;
  std::uint64_t position = 0;
};

Result<Cursor> parse_cursor(std::string_view text) {
  auto bad = [text] { return failf("bad cursor: {}", text); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  auto day = parse_date(text.substr(0, colon));
  if (!day) return bad();
  auto number = text.substr(colon + 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return bad();
  std::uint64_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return bad();
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return bad();
    n = n * 10 + digit;
  }
  return Cursor{*day, n};
}

}  // namespace

Result<std::vector<LocalDate>> Store::list_days() const {
  fs::path dir = folder();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<LocalDate>{};
  // Every search lists the folder, and reading years of entries costs more than the search
  // itself. The folder's own stamp changes with every entry made, removed or renamed in it, so the
  // last listing is reused while the stamp stays; but only once the folder's last change lies well
  // in the past, since a change in the same tick of the file system's clock would leave it as it was.
  const DirStamp stamp{static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(listing_mutex_);
    if (listing_.trusted && listing_.dir == dir && listing_.stamp == stamp) return listing_.days;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = now.tv_sec - st.st_mtim.tv_sec >= 2;

  std::vector<LocalDate> days;
  // readdir rather than directory_iterator: a listing of years of days is on every span listing.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fail_errno(errno);
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.size() > 6 && name.ends_with(".jsonl")) {
      if (auto day = parse_date(name.substr(0, name.size() - 6))) days.push_back(*day);
    }
    errno = 0;
  }
  int failed = errno;
  ::closedir(listing);
  if (failed != 0) return fail_errno(failed);
  std::sort(days.begin(), days.end());
  std::lock_guard lock(listing_mutex_);
  listing_ = DayListing{dir, stamp, settled, days};
  return days;
}

Result<std::vector<Span>> Store::list_spans() {
  std::shared_lock files(files_lock_);
  TRY(std::vector<LocalDate> days, list_days());
  std::vector<SpanIndex::Day> indexed = index_.refresh(folder(), days);
  // Sorted as pointers and copied once: a listing of years of spans stays in the milliseconds.
  // The index gives days oldest first, so reversed they are almost in order already; reversing
  // again each run of equal starts keeps those in the index's order, as a stable sort would.
  std::vector<const Span*> cached;
  for (const auto& day : indexed) {
    for (const auto& span : day.spans->spans) cached.push_back(&span);
  }
  auto newer = [](const Span* a, const Span* b) { return a->ts_start.instant > b->ts_start.instant; };
  std::reverse(cached.begin(), cached.end());
  std::stable_sort(cached.begin(), cached.end(), newer);
  for (auto run = cached.begin(); run != cached.end();) {
    auto run_end = std::find_if(run, cached.end(), [&](const Span* s) { return newer(*run, s); });
    std::reverse(run, run_end);
    run = run_end;
  }
  std::vector<Span> spans;
  spans.reserve(cached.size());
  for (const Span* span : cached) spans.push_back(*span);
  return spans;
}

Result<std::vector<TranscriptLine>> Store::load_day(LocalDate day) {
  std::shared_lock files(files_lock_);
  TRY(std::vector<Record> records, read_day_records(day_file_path(folder(), day)));
  return to_lines(std::move(records));
}

Result<std::vector<Span>> Store::day_spans(LocalDate day) {
  std::shared_lock files(files_lock_);
  TRY(std::vector<Record> records, read_day_records(day_file_path(folder(), day)));
  return spans_from_records(records);
}

Result<std::vector<TranscriptLine>> Store::lines_in_range(const DateTime& start, const DateTime& end) {
  std::shared_lock files(files_lock_);
  return lines_in_range_locked(start, end);
}

std::vector<TranscriptLine> Store::lines_in_range_locked(const DateTime& start, const DateTime& end) {
  std::vector<TranscriptLine> lines;
  const std::chrono::sys_days last{local_date(end)};
  for (std::chrono::sys_days day{local_date(start)}; day <= last; day += std::chrono::days{1}) {
    auto records = read_day_records(day_file_path(folder(), LocalDate{day}));
    if (!records) {
      log::warn(kStoreReadsLog, "{}; its lines are left out", records.error().what());
      continue;
    }
    for (auto& r : *records) {
      if (start <= r.t && r.t < end) lines.push_back(TranscriptLine{r.t, r.d, std::move(r.text), std::move(r.lang)});
    }
  }
  return lines;
}

Result<std::optional<SpanWithLines>> Store::get_span(std::string_view id) {
  // A span's start marker lies in the day file of its start, which its id names: only that day is
  // read, however many days the folder holds.
  auto day = span_id_day(id);
  if (!day) return std::nullopt;
  std::shared_lock files(files_lock_);
  TRY(SpanIndex::DaySpans spans, index_.day_spans(folder(), *day));
  // Of two spans with one id (a hand edit), the newest start wins, as in a listing.
  const Span* found = nullptr;
  for (const auto& span : spans->spans) {
    if (span.id == id && (found == nullptr || span.ts_start.instant > found->ts_start.instant)) found = &span;
  }
  if (found == nullptr) return std::nullopt;
  return SpanWithLines{*found, lines_in_range_locked(found->ts_start, found->ts_end)};
}

Result<std::vector<std::uint16_t>> Store::minimap(LocalDate day, std::uint64_t bucket_count) {
  std::shared_lock files(files_lock_);
  const std::uint64_t n = std::max<std::uint64_t>(bucket_count, 1);
  if (n > kMaxMinimapBuckets) return failf("too many minimap buckets: {}", bucket_count);
  std::vector<std::uint16_t> counts;
  try {
    counts.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return failf("too many minimap buckets: {}", bucket_count);
  }
  TRY(std::vector<Record> records, read_day_records(day_file_path(folder(), day)));
  const auto midnight = std::chrono::local_days{day};
  for (const auto& r : records) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.t.local() - midnight).count();
    if (ms < 0) ms = 0;
    double position = static_cast<double>(ms) / 1000.0 / 86400.0 * static_cast<double>(bucket_count);
    auto index = std::min<std::uint64_t>(static_cast<std::uint64_t>(position), n - 1);
    if (counts[index] < UINT16_MAX) ++counts[index];
  }
  return counts;
}

Result<SpanPage> Store::search_spans(std::optional<std::string_view> query, std::optional<std::string_view> cursor,
                                     std::size_t limit) {
  std::string needle = query ? lower_case(*query) : std::string();
  std::optional<Cursor> from;
  if (cursor) {
    TRY(from, parse_cursor(*cursor));
  }

  std::shared_lock files(files_lock_);
  TRY(std::vector<LocalDate> days, list_days());
  // Day by day through the span index: a day whose file is unchanged is not read again, so a
  // query that matches little need not read years of day files for every page. A day that cannot
  // be read is left out (the index warns once about it).
  // Newest first, from the cursor's day on.
  std::vector<LocalDate> wanted;
  wanted.reserve(days.size());
  for (auto day = days.rbegin(); day != days.rend(); ++day) {
    if (!from || *day <= from->day) wanted.push_back(*day);
  }
  SpanPage page;
  index_.visit_days(folder(), wanted, [&](LocalDate day, const IndexedDay& indexed) {
    std::uint64_t position = 0;
    const std::uint64_t first = from && day == from->day ? from->position : 0;
    for (std::uint32_t i : indexed.newest_first) {
      if (!needle.empty() && indexed.titles_lc[i].find(needle) == std::string::npos &&
          indexed.notes_lc[i].find(needle) == std::string::npos) {
        continue;
      }
      if (position++ < first) continue;
      if (page.spans.size() >= limit) {
        page.next_cursor = fmt::format("{}:{}", format_date(day), position - 1);
        return false;
      }
      page.spans.push_back(indexed.spans[i]);
    }
    return true;
  });
  return page;
}

}  // namespace quorvel
