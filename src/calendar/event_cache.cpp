#include "calendar/event_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/files.h"
#include "common/log.h"

namespace quorvel::calendar {
namespace {

using json::Json;

constexpr std::string_view kEventCacheLog = "quorvel_lib::calendar::engine";

bool in_retention(LocalDate date, LocalDate today) {
  const std::int64_t d = days_between(today, date);
  return d >= -kCacheRetentionDays && d <= kCacheRetentionDays;
}

std::size_t drop_outside(CacheMap& days, LocalDate today) {
  return std::erase_if(days, [&](const auto& entry) { return !in_retention(entry.first, today); });
}

Result<CachedDay> read_day(const Json& value, const OffsetAt& offset_at) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CachedDay"));
  std::optional<DateTime> fetched_at;
  std::optional<std::vector<CalendarEvent>> events;
  for (const auto& [key, v] : value.items()) {
    if (key == "fetched_at") {
      TRY(fetched_at, read_time(v, offset_at));
    } else if (key == "events") {
      TRY(events, read_events(v, offset_at));
    }
  }
  if (!fetched_at) return fail(json::missing_field("fetched_at"));
  if (!events) return fail(json::missing_field("events"));
  return CachedDay{*fetched_at, std::move(*events)};
}

}  // namespace

std::string cache_text(const CacheMap& days) {
  Json file = Json::object();
  Json& out = file["days"] = Json::object();
  for (const auto& [date, day] : days) {
    Json d = Json::object();
    d["fetched_at"] = format_rfc3339(day.fetched_at);
    d["events"] = to_json(day.events);
    out[format_date(date)] = std::move(d);
  }
  return file.dump(2);
}

Result<CacheMap> parse_cache(std::string_view text, const OffsetAt& offset_at) {
  TRY(Json root, json::parse_strict(text));
  if (!root.is_object()) return fail(json::invalid_type(root, "struct CacheFile"));
  CacheMap days;
  auto found = root.find("days");
  if (found == root.end()) return days;
  if (!found->is_object()) return fail(json::invalid_type(*found, "a map"));
  for (const auto& [key, value] : found->items()) {
    TRY(LocalDate date, parse_date(key));
    TRY(CachedDay day, read_day(value, offset_at));
    days[date] = std::move(day);
  }
  return days;
}

EventCache::EventCache(std::filesystem::path path, OffsetAt offset_at)
    : path_(std::move(path)), offset_at_(std::move(offset_at)) {}

CacheMap EventCache::read() const {
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path_, ec); !ec && size > kMaxCacheBytes) {
    // Nothing of it is read: a file this size is no one's data, only a cost at every look.
    if (!std::exchange(oversize_told_, true)) {
      log::warn(kEventCacheLog, "{} is larger than {} MiB; it is read as empty and replaced at the next save",
                path_.filename().string(), kMaxCacheBytes >> 20);
    }
    unreadable_ = false;
    return {};
  }
  auto bytes = read_file(path_);
  if (!bytes) return {};
  auto days = parse_cache(*bytes, offset_at_);
  unreadable_ = !days.has_value();
  return days ? std::move(*days) : CacheMap{};
}

Result<void> EventCache::save(CacheMap days, LocalDate today) {
  std::string text = cache_text(days);
  while (text.size() > kMaxCacheBytes && !days.empty()) {
    // The dates farthest from today go first, the past before the future.
    auto farthest = std::max_element(days.begin(), days.end(), [&](const auto& a, const auto& b) {
      const std::int64_t da = std::abs(days_between(today, a.first)), db = std::abs(days_between(today, b.first));
      return da != db ? da < db : a.first > b.first;
    });
    days.erase(farthest);
    text = cache_text(days);
  }
  const std::filesystem::path dir = path_.parent_path();
  TRY_VOID(create_private_dirs(dir));
  if (unreadable_) {
    // The damaged file is the user's last copy of whatever it held; keep it beside the new one.
    std::filesystem::path aside = path_;
    aside += ".bad";
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return fail(Error(os_error_text(errno)).context(fmt::format("could not keep {} aside", path_.filename().string())));
    }
    log::warn(kEventCacheLog, "{} could not be read; it is kept as {}", path_.filename().string(), aside.filename().string());
    unreadable_ = false;
  }
  // Named here, not left to the default, because a failed write must not leave it behind.
  const std::filesystem::path tmp = path_.native() + ".tmp";
  auto written = write_file_atomic(path_, text, {.tmp_path = tmp, .mode = 0600, .durable = false});
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return written;
}

std::optional<CachedDay> EventCache::get(LocalDate date) const {
  std::lock_guard lock(mutex_);
  CacheMap days = read();
  auto found = days.find(date);
  if (found == days.end()) return std::nullopt;
  return std::move(found->second);
}

Result<void> EventCache::put(LocalDate date, CachedDay day, LocalDate today) {
  std::vector<std::pair<LocalDate, CachedDay>> one;
  one.emplace_back(date, std::move(day));
  return put_days(std::move(one), today);
}

Result<void> EventCache::put_days(std::vector<std::pair<LocalDate, CachedDay>> fetched, LocalDate today) {
  std::erase_if(fetched, [&](const auto& entry) { return !in_retention(entry.first, today); });
  if (fetched.empty()) return {};
  std::lock_guard lock(mutex_);
  CacheMap days = read();
  for (auto& [date, day] : fetched) days[date] = std::move(day);
  drop_outside(days, today);
  return save(std::move(days), today);
}

Result<void> EventCache::prune(LocalDate today) {
  std::lock_guard lock(mutex_);
  CacheMap days = read();
  if (drop_outside(days, today) == 0) return {};
  return save(std::move(days), today);
}

}  // namespace quorvel::calendar
