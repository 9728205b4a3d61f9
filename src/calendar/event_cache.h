#pragma once
// The event cache: calendar-cache.json in the data folder, the events last fetched for each local
// date within 7 days of today. The file is read whole by every operation and rewritten whole by
// every change; nothing of it is kept in memory. One lock makes each operation's read, change and
// write one step within the process; nothing guards the file against other processes.
//
// A file that does not parse reads as empty. It is kept aside as calendar-cache.json.bad before
// the first save replaces it, so a hand-edited or damaged file is never lost silently.
//
// The file is held to kMaxCacheBytes: a save that would be larger leaves out the dates farthest
// from today, and a larger file (an older program's) is read as empty and replaced.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/records.h"

namespace quorvel::calendar {

inline constexpr std::int64_t kCacheRetentionDays = 7;
inline constexpr std::uintmax_t kMaxCacheBytes = 8u << 20;

struct CachedDay {
  DateTime fetched_at;
  std::vector<CalendarEvent> events;
  bool operator==(const CachedDay&) const = default;
};

using CacheMap = std::map<LocalDate, CachedDay>;

// The file's text for a map: two-space indentation, no newline at the end.
std::string cache_text(const CacheMap& days);
Result<CacheMap> parse_cache(std::string_view text, const OffsetAt& offset_at);

class EventCache {
 public:
  EventCache(std::filesystem::path path, OffsetAt offset_at);

  const std::filesystem::path& path() const { return path_; }
  std::optional<CachedDay> get(LocalDate date) const;
  // Replaces the date's list; a date more than 7 days from `today` is passed over (success).
  Result<void> put(LocalDate date, CachedDay day, LocalDate today);
  // The same for several dates, with one read and one write of the file.
  Result<void> put_days(std::vector<std::pair<LocalDate, CachedDay>> days, LocalDate today);
  // Drops dates more than 7 days from `today`; writes only when one was dropped.
  Result<void> prune(LocalDate today);

 private:
  // Under the lock; never fails. Notes whether the file existed but did not parse.
  CacheMap read() const;
  Result<void> save(CacheMap days, LocalDate today);

  std::filesystem::path path_;
  OffsetAt offset_at_;
  mutable std::mutex mutex_;
  mutable bool unreadable_ = false;
  mutable bool oversize_told_ = false;
};

}  // namespace quorvel::calendar
