#pragma once
// The transcript store: the one handle through which the program reads and changes the day files
// of the transcripts folder. It is shared (std::shared_ptr) by the transcriber, the commands, the
// calendar engine, git sync, the agents and the MCP server.
//
// Locks, always taken in this order and never the other way:
// - the write lock: appends, line updates, span edits, purges, pull holds and folder moves run one
//   at a time under it;
// - the files lock: every read shares it, and only a folder move takes it alone. Edits need not
//   keep readers out: a day file is replaced whole through "<day>.jsonl.tmp" and a rename, so a
//   reader sees the old file or the new one, and an append adds one whole line with one write;
// - the span index's own lock, held only to look a day up or to put one in;
// - the storage lock, held only to copy the folder path, and across a folder move.
// The listener lock is taken only to call the listeners, which edits do while they hold the write
// lock: a listener must return quickly and must not call back into the store.
//
// A day file that cannot be read (an I/O error, a folder named like a day file) never stops the
// rest: listings and searches leave its spans out with a warning that names the file, and an
// append to that day does not read it first. Unreadable lines inside a day file are skipped when
// it is read and kept byte for byte when it is rewritten.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "store/hold_journal.h"
#include "store/records.h"
#include "store/rw_lock.h"
#include "store/span_index.h"
#include "store/storage.h"

namespace quorvel {

// The index of each kind is part of what listeners rely on.
enum class StoreChangeKind : std::uint8_t {
  SpanSaved = 0,
  SpanOpened = 1,
  SpanClosed = 2,
  SpanResized = 3,
  SpanEdited = 4,
  SpanNamed = 5,
  SpanDeleted = 6,
  TranscriptPurged = 7,
};

struct PurgeStats {
  std::uint32_t minutes = 0;  // length of the whole purge range, rounded
  std::uint32_t spans = 0;    // spans of the day that overlapped the range before the purge
};

// What an edit changed, handed to every listener (each gets its own copy).
struct StoreChange {
  StoreChangeKind kind = StoreChangeKind::SpanSaved;
  LocalDate day;
  std::optional<std::string> title;  // of the span's start marker; absent for a purge
  bool untitled = false;
  std::optional<Span> span;
  bool title_changed = false;  // edit_span only
  bool notes_changed = false;  // edit_span only
  std::optional<PurgeStats> purge;
};

using ChangeListener = std::function<void(StoreChange)>;

// The refusal of every edit while git sync pulls.
inline constexpr std::string_view kPullingMessage =
    "Quorvel is pulling new commits into the transcripts folder; try again in a moment";

class Store {
 public:
  // Touches no file. `clock` gives the creation time of new spans.
  explicit Store(std::filesystem::path folder, const Clock& clock = system_clock());
  // Writes any lines still held, so that a store dropped during a pull loses nothing.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps the span index in this file across runs (read at the first listing).
  void attach_span_index_file(std::filesystem::path path);
  // Listeners are called in registration order, on the editing thread, and never removed.
  void add_change_listener(ChangeListener listener);
  std::filesystem::path storage_location() const;

  // --- lines ---------------------------------------------------------------------------------
  // Appends a line to the day file of `t`'s local date (held in memory during a pull). `lang` is
  // stored only when it differs from the last language written to that day; when that day cannot
  // be read to find its last language, `lang` is stored.
  Result<TranscriptLine> append_line(const DateTime& t, std::uint64_t d, std::string text,
                                     std::optional<std::string> lang);
  // Replaces text and duration of the line at `t`; sends no change notice.
  Result<TranscriptLine> update_line(const DateTime& t, std::string text, std::uint64_t d);
  // Moves the day files to `new_folder` and switches to it.
  Result<MoveReport> move_storage(const std::filesystem::path& new_folder);

  // --- lines the transcripts folder would not take ------------------------------------------
  // A line that cannot be written (a full disk, a folder the user may not write, a drive that is
  // gone) is kept, up to kMaxUnsavedLines, and append_line answers it as stored. Kept lines are
  // written in order, before any newer line, by the next append_line or write_unsaved_lines that
  // finds the folder writable again. Only a line that no longer fits is refused.
  static constexpr std::size_t kMaxUnsavedLines = 20'000;
  // Kept lines also go to this journal file (in the data folder), so that a crash or a quit
  // loses none of them. The lines of an earlier run found in it are kept (those already in their
  // day file left out) and written as soon as the folder takes them.
  void set_unsaved_journal(std::filesystem::path path);
  // Tries to write the kept lines; answers why the folder still refuses them, nothing once none
  // is left.
  std::optional<std::string> write_unsaved_lines();
  // Why lines are being kept, as a sentence for the user; nothing while every line is written.
  std::optional<std::string> save_problem() const;
  std::size_t unsaved_line_count() const;

  // --- spans ---------------------------------------------------------------------------------
  Result<Span> open_span(const DateTime& start, std::string title, std::string notes, SpanSource source,
                         std::optional<std::string> event_id);
  Result<Span> save_span(const DateTime& start, const DateTime& end, std::string title, std::string notes,
                         SpanSource source, std::optional<std::string> event_id, bool untitled);
  Result<Span> close_span(std::string_view id, const DateTime& end);
  Result<Span> append_to_span(std::string_view id, const DateTime& end);
  Result<Span> prepend_to_span(std::string_view id, const DateTime& start);
  Result<Span> edit_span(std::string_view id, std::string title, std::string notes);
  // Whether any marker was removed; a malformed id removes nothing and is no error.
  Result<bool> delete_span(std::string_view id);

  // --- reads (none of them sees lines held during a pull) --------------------------------------
  // The dates of the day files, ascending. Takes only the storage lock.
  Result<std::vector<LocalDate>> list_days() const;
  // Every span of every day that can be read, newest start first, through the span index.
  Result<std::vector<Span>> list_spans();
  // The lines and the spans of one day; a day file that cannot be read fails with its name.
  Result<std::vector<TranscriptLine>> load_day(LocalDate day);
  Result<std::vector<Span>> day_spans(LocalDate day);
  // The lines with start <= t < end, day by day; a day that cannot be read adds none.
  Result<std::vector<TranscriptLine>> lines_in_range(const DateTime& start, const DateTime& end);
  // The span with the id, looked up in the day its id names (and only there), with its lines.
  Result<std::optional<SpanWithLines>> get_span(std::string_view id);
  // Lines a slice of the day, max(bucket_count, 1) slices, each count stopping at 65535.
  Result<std::vector<std::uint16_t>> minimap(LocalDate day, std::uint64_t bucket_count);
  // Spans whose title or notes contain `query` (any case), newest first, `limit` a page; the
  // cursor "YYYY-MM-DD:N" continues where the previous page stopped.
  Result<SpanPage> search_spans(std::optional<std::string_view> query, std::optional<std::string_view> cursor,
                                std::size_t limit);

  // --- pull hold and purge ---------------------------------------------------------------------
  // Until apply_held_lines, appends and line updates wait in memory and edits are refused.
  void hold_writes();
  // Ends the hold and writes what was held; failures are logged and the entry dropped.
  void apply_held_lines();
  // From now on every hold also keeps its lines in this journal file (see hold_journal.h).
  void set_hold_journal(std::filesystem::path path);
  // apply_held_lines of every store alive in the process, for an exit that skips the usual end.
  static void apply_held_lines_of_live_stores();
  // Removes the lines with start <= t <= end from every day between the two dates.
  Result<std::uint64_t> purge_range(const DateTime& start, const DateTime& end);

 private:
  struct HeldUpdate {
    std::string text;
    DateTime t;
    std::uint64_t d = 0;
  };
  struct HeldWrites {
    std::vector<Record> appends;
    std::vector<HeldUpdate> updates;
  };
  struct WriteState {
    std::optional<HeldWrites> held;
    std::optional<HoldJournal> journal;
    std::deque<Record> unsaved;
    std::optional<HoldJournal> unsaved_journal;
    std::map<LocalDate, std::string> last_lang;
  };
  struct SpanEdit;

  std::filesystem::path folder() const;
  void notify_store_change(const StoreChange& change);
  // Under the write lock:
  Result<void> refuse_while_held() const;
  Result<SpanEdit> begin_span_edit(std::string_view id);
  // The day of a new span's start, with the line at `start`.
  Result<SpanEdit> begin_new_span(const DateTime& start);
  void place_new_start(SpanEdit& edit, std::string title, std::string notes, SpanSource source,
                       std::optional<std::string> event_id, bool untitled);
  // close_span (closing) and append_to_span.
  Result<Span> place_end(std::string_view id, const DateTime& end, bool closing);
  Result<Span> finish_span_edit(SpanEdit& edit, StoreChangeKind kind, bool title_changed = false,
                                bool notes_changed = false);
  // Under the files lock:
  std::vector<TranscriptLine> lines_in_range_locked(const DateTime& start, const DateTime& end);
  void apply_held_locked(HeldWrites held);
  // Writes `record` after the kept lines, or keeps it; fails only when it cannot be kept.
  Result<void> write_or_keep_locked(const std::filesystem::path& dir, const Record& record);
  void write_unsaved_locked(const std::filesystem::path& dir);
  void set_save_problem(std::optional<std::string> problem);

  const Clock& clock_;

  std::mutex listeners_mutex_;
  std::vector<ChangeListener> listeners_;

  mutable RwLock files_lock_;
  SpanIndex index_;

  // The last listing of the folder's days, with the folder's stamp when it was taken.
  struct DirStamp {
    std::uint64_t inode = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const DirStamp&) const = default;
  };
  struct DayListing {
    std::filesystem::path dir;
    DirStamp stamp;
    bool trusted = false;  // the folder had not changed for a while when it was listed
    std::vector<LocalDate> days;
  };
  mutable std::mutex listing_mutex_;
  mutable DayListing listing_;

  mutable std::mutex storage_mutex_;
  std::filesystem::path folder_;

  std::mutex write_mutex_;
  WriteState write_;

  mutable std::mutex problem_mutex_;
  std::optional<std::string> save_problem_;
  std::size_t unsaved_count_ = 0;
};

}  // namespace quorvel
