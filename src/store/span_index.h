#pragma once
// The span index: the spans of every day file, each with a stamp of the file (size, modification
// time, inode). A listing reads again only the days whose stamp changed. The cache is kept across
// runs in span-index.json in the data folder; a store without that file keeps it in memory only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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

class SpanIndex {
 public:
  SpanIndex() = default;
  explicit SpanIndex(std::filesystem::path file) : file_(std::move(file)) {}

  // The spans of `days` (the day files of `folder`), in the order of `days` and, within a day,
  // in file order. Brings the cache up to date and saves it when it changed.
  Result<std::vector<Span>> refresh(const std::filesystem::path& folder, const std::vector<LocalDate>& days);
  // The same refresh, answering with the cached spans themselves; they stay valid until the index
  // changes again, so the caller copies what it keeps while it holds the index lock.
  Result<std::vector<const Span*>> refresh_in_place(const std::filesystem::path& folder,
                                                    const std::vector<LocalDate>& days);
  // The spans of one day of `folder`, from the cache when the day's stamp is unchanged, else read
  // and cached. A missing day file has none. Saved with the next refresh.
  Result<std::vector<Span>> day_spans(const std::filesystem::path& folder, LocalDate day);

 private:
  struct CachedDay {
    FileStamp stamp;
    std::vector<Span> spans;
  };

  void load();
  void save() const;
  // Empties the cache when it belongs to another folder (or to none yet).
  bool adopt_folder(const std::filesystem::path& folder);

  std::filesystem::path dir_;
  std::map<LocalDate, CachedDay> days_;
  std::uint32_t version_ = 0;
  std::optional<std::filesystem::path> file_;
  bool loaded_ = false;
  bool unsaved_ = false;  // changed by day_spans since the last save
};

}  // namespace quorvel
