#pragma once
// The span index: the spans of every day file, each with a stamp of the file (size, modification
// time, inode). A listing reads again only the days whose stamp changed. The cache is kept across
// runs in span-index.json in the data folder; an index without that file keeps it in memory only.
//
// Safe to share between threads. Its lock is held only to look a day up or to put one in, never
// while a day file is read, so readers of different days (or of the same one) go on side by side.
// A day file that cannot be read is remembered with its stamp and the error, which names the file;
// the warning is logged when the index first finds the day in that state, not at every lookup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/records.h"

namespace quorvel {

struct FileStamp {
  std::uint64_t len = 0;
  std::uint64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as it is now.
Result<FileStamp> file_stamp(const std::filesystem::path& path);

// The lines of a day that span derivation needs: every line with a span marker, then the day's
// last readable line. Lines without a marker are only searched for the marker keys, not parsed.
Result<std::vector<Record>> scan_day_for_spans(const std::filesystem::path& path);

// One day's spans as the index keeps them, with what a search needs ready; never changed once
// made, so a holder may keep it.
struct IndexedDay {
  explicit IndexedDay(std::vector<Span> spans);

  std::vector<Span> spans;                 // in file order
  std::vector<std::uint32_t> newest_first;  // positions in `spans`, newest start first (stable)
  std::vector<std::string> titles_lc;       // lower-cased (full Unicode), by position
  std::vector<std::string> notes_lc;
};

class SpanIndex {
 public:
  using DaySpans = std::shared_ptr<const IndexedDay>;
  struct Day {
    LocalDate date;
    DaySpans spans;
  };

  SpanIndex() = default;
  SpanIndex(const SpanIndex&) = delete;
  SpanIndex& operator=(const SpanIndex&) = delete;

  // Keeps the cache in this file across runs; it is read at the next use.
  void attach_file(std::filesystem::path file);

  // The spans of `days` (day files of `folder`, ascending), one entry for each day that could be
  // read, in the order of `days`; a day that cannot be read is left out. Days that are not in
  // `days` leave the cache, which is saved when it changed.
  std::vector<Day> refresh(const std::filesystem::path& folder, const std::vector<LocalDate>& days);
  // Hands the spans of each of `days` (day files of `folder`, in the order a search wants them) to
  // `visit` until it answers false. The cache is looked at once, under one short hold of the lock;
  // each day is checked against its file's stamp as usual, a day that cannot be read is left out,
  // and days read afresh go into the cache at the end.
  void visit_days(const std::filesystem::path& folder, const std::vector<LocalDate>& days,
                  const std::function<bool(LocalDate, const IndexedDay&)>& visit);
  // The spans of one day of `folder`; a missing file has none. A file that cannot be read fails
  // with an error naming it. Saved with the next refresh. `dir`, when open, is `folder` itself:
  // a search of many days then looks the folder's path up once.
  Result<DaySpans> day_spans(const std::filesystem::path& folder, LocalDate day, int dir = -1);

 private:
  struct CachedDay {
    FileStamp stamp;
    DaySpans spans;     // null when the file could not be read
    std::string error;  // then why
  };

  // The day as its file is now: `cached` when the stamp is unchanged, else read afresh (and
  // `fresh` set). Nothing when the file is gone. `dir` is the open folder, or -1.
  std::optional<CachedDay> current_day(int dir, const std::filesystem::path& folder, LocalDate date,
                                       const std::optional<CachedDay>& cached, bool& fresh) const;
  // The cached day (nothing when there is none), without its error text.
  std::optional<CachedDay> cached_day(const std::filesystem::path& folder, LocalDate date);
  // Puts days read afresh (or found gone, without a value) into the cache.
  void keep_fresh(const std::filesystem::path& folder,
                  std::vector<std::pair<LocalDate, std::optional<CachedDay>>> changes);
  // Under mutex_:
  void load();
  // Empties the cache when it belongs to another folder (or to none yet).
  bool adopt_folder(const std::filesystem::path& folder);
  std::string saved_text() const;

  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  std::map<LocalDate, CachedDay> days_;
  std::uint32_t version_ = 0;
  std::optional<std::filesystem::path> file_;
  bool loaded_ = false;
  bool unsaved_ = false;  // changed by day_spans since the last save

  // Taken before mutex_ by a save, so that saves reach the file in the order they were made.
  std::mutex save_mutex_;
};

}  // namespace quorvel
