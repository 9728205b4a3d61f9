#include "store/span_index.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "store/day_file.h"
#include "store/lower_case.h"
#include "store/path_parts.h"
#include "store/spans.h"

namespace quorvel {

using json::field;
using json::FieldSpec;
using json::Json;
using json::Presence;

namespace {

constexpr std::string_view kSpanIndexLog = "quorvel_lib::span_index";

constexpr std::uint32_t kVersion = 1;

bool has_marker_key(std::string_view line) {
  return line.find("\"span_start\"") != std::string_view::npos ||
         line.find("\"span_end\"") != std::string_view::npos;
}

Result<void> read_stamp(const Json& v, FileStamp& out) {
  static const std::array<FieldSpec<FileStamp>, 4> fields{
      field("len", &FileStamp::len, Presence::Required),
      field("modified_s", &FileStamp::modified_s, Presence::Required),
      field("modified_ns", &FileStamp::modified_ns, Presence::Required),
      field("inode", &FileStamp::inode, Presence::Required),
  };
  return json::read_struct<FileStamp>(v, "Stamp", fields, out);
}

Json stamp_json(const FileStamp& s) {
  Json j = Json::object();
  j["len"] = s.len;
  j["modified_s"] = s.modified_s;
  j["modified_ns"] = s.modified_ns;
  j["inode"] = s.inode;
  return j;
}

struct SavedDay {
  FileStamp stamp;
  std::vector<Span> spans;
};

struct Saved {
  std::uint32_t version = 0;
  std::string dir;
  std::map<LocalDate, SavedDay> days;
};

Result<void> read_day(const Json& v, SavedDay& out) {
  static const std::array<FieldSpec<SavedDay>, 2> fields{
      field<SavedDay>("stamp", [](SavedDay& d, const Json& j) { return read_stamp(j, d.stamp); },
                      Presence::Required),
      field("spans", &SavedDay::spans, Presence::Required),
  };
  return json::read_struct<SavedDay>(v, "Day", fields, out);
}

Result<void> read_days(const Json& v, std::map<LocalDate, SavedDay>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  for (const auto& [key, value] : v.items()) {
    TRY(LocalDate date, parse_date(key));
    SavedDay day;
    TRY_VOID(read_day(value, day));
    out.insert_or_assign(date, std::move(day));
  }
  return {};
}

Result<Saved> read_saved(std::string_view text) {
  static const std::array<FieldSpec<Saved>, 3> fields{
      field("version", &Saved::version, Presence::Required),
      field("dir", &Saved::dir, Presence::Required),
      field<Saved>("days", [](Saved& s, const Json& j) { return read_days(j, s.days); },
                   Presence::Required),
  };
  TRY(Json value, json::parse_strict(text));
  Saved saved;
  TRY_VOID(json::read_struct<Saved>(value, "Saved", fields, saved));
  return saved;
}

}  // namespace

namespace {

// The stamp of `path`, relative to the folder `dir` (AT_FDCWD for a whole path).
Result<FileStamp> stamp_of(int dir, const char* path) {
  struct stat st {};
  if (::fstatat(dir, path, &st, 0) != 0) return fail_errno(errno);
  if (st.st_mtim.tv_sec < 0) return failf("{} was modified before 1970", path);
  return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Result<FileStamp> file_stamp(const fs::path& path) { return stamp_of(AT_FDCWD, path.c_str()); }

Result<std::vector<Record>> scan_day_for_spans(const fs::path& path) {
  std::vector<Record> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  TRY(std::string text, read_file(path));
  std::vector<std::string_view> lines = day_line_contents(text);

  for (auto line : lines) {
    if (!has_marker_key(line)) continue;
    if (auto record = parse_record(line)) out.push_back(std::move(*record));
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_blank(*it)) continue;
    auto record = parse_record(*it);
    if (!record) continue;
    // A last line with a marker key was kept above already.
    if (!has_marker_key(*it)) out.push_back(std::move(*record));
    break;
  }
  return out;
}

IndexedDay::IndexedDay(std::vector<Span> all) : spans(std::move(all)) {
  newest_first.resize(spans.size());
  for (std::uint32_t i = 0; i < newest_first.size(); ++i) newest_first[i] = i;
  std::stable_sort(newest_first.begin(), newest_first.end(), [this](std::uint32_t a, std::uint32_t b) {
    return spans[a].ts_start.instant > spans[b].ts_start.instant;
  });
  titles_lc.reserve(spans.size());
  notes_lc.reserve(spans.size());
  for (const auto& span : spans) {
    titles_lc.push_back(lower_case(span.title));
    notes_lc.push_back(lower_case(span.notes));
  }
}

void SpanIndex::attach_file(fs::path file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  loaded_ = false;
  days_.clear();
  dir_.clear();
  version_ = 0;
}

void SpanIndex::load() {
  if (loaded_) return;
  loaded_ = true;
  if (!file_) return;
  auto text = read_file(*file_);
  if (!text || !is_valid_utf8(*text)) return;
  auto saved = read_saved(*text);
  if (!saved) {
    log::warn(kSpanIndexLog, "ignoring the span index {}: {}", file_->string(), saved.error().what());
    return;
  }
  if (saved->version != kVersion) return;
  dir_ = saved->dir;
  version_ = saved->version;
  days_.clear();
  for (auto& [date, day] : saved->days) {
    days_.emplace(date, CachedDay{day.stamp, std::make_shared<const IndexedDay>(std::move(day.spans)), {}});
  }
}

std::string SpanIndex::saved_text() const {
  Json days = Json::object();
  for (const auto& [date, day] : days_) {
    if (!day.spans) continue;  // read again at the next run, which warns again
    Json spans = Json::array();
    for (const auto& span : day.spans->spans) spans.push_back(to_json(span));
    Json d = Json::object();
    d["stamp"] = stamp_json(day.stamp);
    d["spans"] = std::move(spans);
    days[format_date(date)] = std::move(d);
  }
  Json saved = Json::object();
  saved["version"] = version_;
  saved["dir"] = dir_.native();
  saved["days"] = std::move(days);
  return json::compact(saved);
}

std::optional<SpanIndex::CachedDay> SpanIndex::current_day(int dir, const fs::path& folder, LocalDate date,
                                                           const std::optional<CachedDay>& cached,
                                                           bool& fresh) const {
  fresh = false;
  const fs::path path = day_file_path(folder, date);
  // Stamps are taken relative to the open folder: a listing of years of days then looks the
  // folder's own path up once, not once a day.
  std::string name = format_date(date) + ".jsonl";
  auto stamp = dir >= 0 ? stamp_of(dir, name.c_str()) : stamp_of(AT_FDCWD, path.c_str());
  if (!stamp && !path_exists(path)) return std::nullopt;  // removed since the folder was listed
  CachedDay day;
  if (stamp) {
    if (cached && cached->stamp == *stamp) return cached;
    day.stamp = *stamp;
    // The stamp is taken before the read: a file changed in between is read again next time.
    auto records = scan_day_for_spans(path);
    auto spans = records ? spans_from_records(*records) : fail(records.error());
    if (spans) {
      day.spans = std::make_shared<const IndexedDay>(std::move(*spans));
    } else {
      day.error = spans.error().context(fmt::format("could not read {}", path.string())).what();
    }
  } else {
    day.error = stamp.error().context(fmt::format("could not read {}", path.string())).what();
  }
  fresh = true;
  if (!day.spans && !(cached && !cached->spans && cached->error == day.error)) {
    log::warn(kSpanIndexLog, "{}; its spans are left out", day.error);
  }
  return day;
}

std::optional<SpanIndex::CachedDay> SpanIndex::cached_day(const fs::path& folder, LocalDate date) {
  std::lock_guard lock(mutex_);
  load();
  if (adopt_folder(folder)) unsaved_ = true;
  auto it = days_.find(date);
  if (it == days_.end()) return std::nullopt;
  // The error's text is only wanted to tell a new failure from a known one.
  return CachedDay{it->second.stamp, it->second.spans, it->second.spans ? std::string() : it->second.error};
}

std::vector<SpanIndex::Day> SpanIndex::refresh(const fs::path& folder, const std::vector<LocalDate>& days) {
  std::vector<std::optional<CachedDay>> known(days.size());
  {
    std::lock_guard lock(mutex_);
    load();
    if (adopt_folder(folder)) unsaved_ = true;
    // Days come ascending, as the cache keeps them: the next cached day is tried first.
    auto next = days_.begin();
    for (std::size_t i = 0; i < days.size(); ++i) {
      auto it = next != days_.end() && next->first == days[i] ? next : days_.find(days[i]);
      if (it == days_.end()) continue;
      known[i] = it->second;
      next = std::next(it);
    }
  }

  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<Day> out;
  out.reserve(days.size());
  std::vector<std::pair<LocalDate, std::optional<CachedDay>>> changes;
  for (std::size_t i = 0; i < days.size(); ++i) {
    bool fresh = false;
    auto day = current_day(dir.get(), folder, days[i], known[i], fresh);
    if (fresh || (!day && known[i])) changes.emplace_back(days[i], day);
    if (day && day->spans) out.push_back(Day{days[i], day->spans});
  }

  std::optional<std::string> text;
  std::unique_lock save_lock(save_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!same_folder(dir_, folder)) return out;  // the store moved meanwhile; the next listing fills it
    bool changed = false;
    for (auto& [date, day] : changes) {
      if (day) {
        days_.insert_or_assign(date, std::move(*day));
      } else {
        days_.erase(date);
      }
      changed = true;
    }
    for (auto it = days_.begin(); it != days_.end();) {
      if (std::binary_search(days.begin(), days.end(), it->first)) {
        ++it;
      } else {
        it = days_.erase(it);
        changed = true;
      }
    }
    if ((changed || unsaved_) && file_) {
      if (is_valid_utf8(dir_.native())) {
        text = saved_text();
      } else {
        log::warn(kSpanIndexLog, "could not save the span index {}: the transcripts folder's path is not valid UTF-8",
                  file_->string());
      }
    }
    unsaved_ = false;
  }
  if (text) {
    // A lost index only costs one slow listing, so it is not flushed.
    auto written = write_file_atomic(*file_, *text, AtomicWrite{{}, 0600, false});
    if (!written) log::warn(kSpanIndexLog, "could not save the span index {}: {}", file_->string(), written.error().what());
  }
  return out;
}

bool SpanIndex::adopt_folder(const fs::path& folder) {
  if (same_folder(dir_, folder) && version_ == kVersion) return false;
  days_.clear();
  dir_ = folder;
  version_ = kVersion;
  return true;
}

void SpanIndex::visit_days(const fs::path& folder, const std::vector<LocalDate>& days,
                           const std::function<bool(LocalDate, const IndexedDay&)>& visit) {
  std::vector<std::pair<LocalDate, CachedDay>> known;
  {
    std::lock_guard lock(mutex_);
    load();
    if (adopt_folder(folder)) unsaved_ = true;
    known.reserve(days_.size());
    for (const auto& [date, day] : days_) {
      known.emplace_back(date, CachedDay{day.stamp, day.spans, day.spans ? std::string() : day.error});
    }
  }
  auto cached = [&known](LocalDate date) -> std::optional<CachedDay> {
    auto it = std::lower_bound(known.begin(), known.end(), date, [](const auto& e, LocalDate d) { return e.first < d; });
    if (it == known.end() || it->first != date) return std::nullopt;
    return it->second;
  };
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::vector<std::pair<LocalDate, std::optional<CachedDay>>> changes;
  for (LocalDate date : days) {
    auto before = cached(date);
    bool fresh = false;
    auto day = current_day(dir.get(), folder, date, before, fresh);
    if (fresh || (!day && before)) changes.emplace_back(date, day);
    if (day && day->spans && !visit(date, *day->spans)) break;
  }
  if (!changes.empty()) keep_fresh(folder, std::move(changes));
}

void SpanIndex::keep_fresh(const fs::path& folder, std::vector<std::pair<LocalDate, std::optional<CachedDay>>> changes) {
  std::lock_guard lock(mutex_);
  if (!same_folder(dir_, folder)) return;
  for (auto& [date, day] : changes) {
    if (day) {
      days_.insert_or_assign(date, std::move(*day));
    } else {
      days_.erase(date);
    }
  }
  unsaved_ = true;
}

Result<SpanIndex::DaySpans> SpanIndex::day_spans(const fs::path& folder, LocalDate date, int dir) {
  auto known = cached_day(folder, date);
  bool fresh = false;
  auto day = current_day(dir, folder, date, known, fresh);
  if (fresh || (!day && known)) keep_fresh(folder, {{date, day}});
  if (!day) {
    static const DaySpans kNone = std::make_shared<const IndexedDay>(std::vector<Span>{});
    return kNone;
  }
  if (!day->spans) return fail(day->error);
  return day->spans;
}

}  // namespace quorvel
