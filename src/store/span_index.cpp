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
#include "store/path_parts.h"
#include "store/spans.h"

namespace quorvel {

using json::field;
using json::FieldSpec;
using json::Json;
using json::Presence;

namespace {

constexpr std::string_view kTarget = "quorvel_lib::span_index";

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
  TRY(std::vector<std::string_view> lines, day_line_contents(text));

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

void SpanIndex::load() {
  if (loaded_) return;
  loaded_ = true;
  if (!file_) return;
  auto text = read_file(*file_);
  if (!text || !is_valid_utf8(*text)) return;
  auto saved = read_saved(*text);
  if (!saved) {
    log::warn(kTarget, "ignoring the span index {}: {}", file_->string(), saved.error().what());
    return;
  }
  if (saved->version != kVersion) return;
  dir_ = saved->dir;
  version_ = saved->version;
  days_.clear();
  for (auto& [date, day] : saved->days) days_.emplace(date, CachedDay{day.stamp, std::move(day.spans)});
}

void SpanIndex::save() const {
  if (!file_) return;
  auto failed = [this](const Error& e) {
    log::warn(kTarget, "could not save the span index {}: {}", file_->string(), e.what());
  };
  if (!is_valid_utf8(dir_.native())) {
    failed(Error("the transcripts folder's path is not valid UTF-8"));
    return;
  }
  Json days = Json::object();
  for (const auto& [date, day] : days_) {
    Json spans = Json::array();
    for (const auto& span : day.spans) spans.push_back(to_json(span));
    Json d = Json::object();
    d["stamp"] = stamp_json(day.stamp);
    d["spans"] = std::move(spans);
    days[format_date(date)] = std::move(d);
  }
  Json saved = Json::object();
  saved["version"] = version_;
  saved["dir"] = dir_.native();
  saved["days"] = std::move(days);
  // A lost index only costs one slow listing, so it is not flushed.
  auto written = write_file_atomic(*file_, json::compact(saved), AtomicWrite{{}, 0600, false});
  if (!written) failed(written.error());
}

Result<std::vector<Span>> SpanIndex::refresh(const fs::path& folder, const std::vector<LocalDate>& days) {
  TRY(std::vector<const Span*> spans, refresh_in_place(folder, days));
  std::vector<Span> result;
  result.reserve(spans.size());
  for (const Span* span : spans) result.push_back(*span);
  return result;
}

Result<std::vector<const Span*>> SpanIndex::refresh_in_place(const fs::path& folder,
                                                             const std::vector<LocalDate>& days) {
  load();
  bool changed = adopt_folder(folder);

  // Every day is brought up to date before any pointer is taken, so that no day's spans are
  // replaced under a pointer already handed out.
  // A listing takes one stamp a day and nothing else, so the stamps are taken relative to the
  // open folder: the folder's own path is looked up once, not once a day.
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string name = "YYYY-MM-DD.jsonl";
  // Days come in ascending order, as the cache keeps them: the next cached day is tried first.
  auto next = days_.begin();
  for (const auto& date : days) {
    name.replace(0, 10, format_date(date));
    TRY(FileStamp stamp, dir.get() >= 0 ? stamp_of(dir.get(), name.c_str())
                                     : stamp_of(AT_FDCWD, day_file_path(folder, date).c_str()));
    auto cached = next != days_.end() && next->first == date ? next : days_.find(date);
    if (cached != days_.end() && cached->second.stamp == stamp) {
      next = std::next(cached);
      continue;
    }
    TRY(std::vector<Record> records, scan_day_for_spans(day_file_path(folder, date)));
    TRY(std::vector<Span> spans, spans_from_records(records));
    next = std::next(days_.insert_or_assign(date, CachedDay{stamp, std::move(spans)}).first);
    changed = true;
  }

  std::vector<LocalDate> wanted(days);
  std::sort(wanted.begin(), wanted.end());
  for (auto it = days_.begin(); it != days_.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
      ++it;
    } else {
      it = days_.erase(it);
      changed = true;
    }
  }
  if (changed || unsaved_) {
    save();
    unsaved_ = false;
  }

  std::vector<const Span*> result;
  std::size_t total = 0;
  for (const auto& date : days) total += days_.at(date).spans.size();
  result.reserve(total);
  for (const auto& date : days) {
    for (const auto& span : days_.at(date).spans) result.push_back(&span);
  }
  return result;
}

bool SpanIndex::adopt_folder(const fs::path& folder) {
  if (same_folder(dir_, folder) && version_ == kVersion) return false;
  days_.clear();
  dir_ = folder;
  version_ = kVersion;
  return true;
}

Result<std::vector<Span>> SpanIndex::day_spans(const fs::path& folder, LocalDate day) {
  load();
  if (adopt_folder(folder)) unsaved_ = true;
  auto path = day_file_path(folder, day);
  auto stamp = file_stamp(path);
  if (!stamp) {
    if (!path_exists(path)) return std::vector<Span>{};
    return fail(stamp.error());
  }
  auto cached = days_.find(day);
  if (cached != days_.end() && cached->second.stamp == *stamp) return cached->second.spans;
  TRY(std::vector<Record> records, scan_day_for_spans(path));
  TRY(std::vector<Span> spans, spans_from_records(records));
  days_.insert_or_assign(day, CachedDay{*stamp, spans});
  unsaved_ = true;
  return spans;
}

}  // namespace quorvel
