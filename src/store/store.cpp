#include "store/store.h"

#include <cmath>
#include <limits>
#include <set>

#include "common/files.h"
#include "common/log.h"
#include "store/day_file.h"
#include "store/spans.h"

namespace quorvel {
namespace {

constexpr std::string_view kStoreLog = "quorvel_lib::store";

// Stores that are alive, so that lines held during a pull are written when the process exits
// in the middle of the hold (a quit while git sync pulls).
struct LiveStores {
  std::mutex mutex;
  std::set<Store*> stores;
};

LiveStores& live_stores() {
  static auto* live = new LiveStores;  // never destroyed: exit handlers still use it
  return *live;
}

// The language of the day's last line that carries one. Only lines that mention the key are
// parsed, from the end.
Result<std::optional<std::string>> last_language(const fs::path& day_path) {
  auto text = read_file_if_present(day_path);
  if (!text) return fail(text.error().context(fmt::format("could not read {}", day_path.string())));
  if (!*text) return std::nullopt;
  std::vector<std::string_view> lines = day_line_contents(**text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("\"lang\"") == std::string_view::npos) continue;
    auto record = parse_record(*it);
    if (record && record->lang) return record->lang;
  }
  return std::nullopt;
}

// Replaces text and duration of the line at `t` in its day file.
Result<TranscriptLine> rewrite_line(const fs::path& dir, const DateTime& t, std::string text, std::uint64_t d) {
  fs::path path = day_file_path(dir, local_date(t));
  TRY(DayFile file, read_day_file(path));
  TRY(DayLine* line, require_line_at(file, t));
  line->record->text = std::move(text);
  line->record->d = d;
  line->changed = true;
  TRY_VOID(rewrite_day_file(path, file));
  return transcript_line(*line->record);
}

// The held line stays in memory either way; without its journal entry it is lost only if the
// program dies before the hold ends.
template <typename F>
void journal_or_warn(std::optional<HoldJournal>& journal, F&& f) {
  if (!journal) return;
  if (auto done = f(*journal); !done) {
    log::warn(kStoreLog, "could not journal a held transcript line in {}: {}", journal->path().string(),
              done.error().what());
  }
}

std::string cannot_save(const fs::path& dir, std::string_view why) {
  return fmt::format("Transcripts cannot be saved to {} ({}). Quorvel keeps the new lines and saves them as soon as "
                     "the folder can be written again: free some space or fix the folder's permissions.",
                     dir.string(), why);
}

LocalDate next_day(LocalDate day) { return LocalDate{std::chrono::sys_days{day} + std::chrono::days{1}}; }

}  // namespace

Store::Store(fs::path folder, const Clock& clock) : clock_(clock), folder_(std::move(folder)) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(apply_held_lines_of_live_stores); });
  auto& live = live_stores();
  std::lock_guard lock(live.mutex);
  live.stores.insert(this);
}

Store::~Store() {
  {
    auto& live = live_stores();
    std::lock_guard lock(live.mutex);
    live.stores.erase(this);
  }
  apply_held_lines();
}

void Store::apply_held_lines_of_live_stores() {
  auto& live = live_stores();
  std::lock_guard lock(live.mutex);
  for (Store* store : live.stores) store->apply_held_lines();
}

void Store::attach_span_index_file(fs::path path) { index_.attach_file(std::move(path)); }

void Store::add_change_listener(ChangeListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void Store::notify_store_change(const StoreChange& change) {
  std::lock_guard lock(listeners_mutex_);
  for (const auto& listener : listeners_) listener(change);
}

fs::path Store::storage_location() const { return folder(); }

fs::path Store::folder() const {
  std::lock_guard lock(storage_mutex_);
  return folder_;
}

Result<void> Store::refuse_while_held() const {
  if (write_.held) return fail(std::string(kPullingMessage));
  return {};
}

Result<TranscriptLine> Store::append_line(const DateTime& t, std::uint64_t d, std::string text,
                                          std::optional<std::string> lang) {
  TRY_VOID(add_millis(t, d));
  LocalDate day = local_date(t);
  std::lock_guard lock(write_mutex_);
  fs::path dir = folder();
  fs::path path = day_file_path(dir, day);

  auto known = write_.last_lang.find(day);
  if (known == write_.last_lang.end() && path_exists(path)) {
    // The line matters more than the language mark: a day that cannot be read gets the mark again.
    auto found = last_language(path);
    if (!found) {
      log::warn(kStoreLog, "{}; the new line carries its language", found.error().what());
    } else if (*found) {
      known = write_.last_lang.insert_or_assign(day, std::move(**found)).first;
    }
  }
  Record record;
  record.t = t;
  record.d = d;
  record.text = std::move(text);
  if (lang && (known == write_.last_lang.end() || known->second != *lang)) record.lang = lang;

  if (write_.held) {
    write_.held->appends.push_back(record);
    journal_or_warn(write_.journal, [&](HoldJournal& j) { return j.add_append(record); });
  } else {
    TRY_VOID(write_or_keep_locked(dir, record));
  }
  if (lang) write_.last_lang.insert_or_assign(day, *lang);
  return transcript_line(record);
}

Result<TranscriptLine> Store::update_line(const DateTime& t, std::string text, std::uint64_t d) {
  TRY_VOID(add_millis(t, d));
  std::lock_guard lock(write_mutex_);
  if (write_.held) {
    journal_or_warn(write_.journal, [&](HoldJournal& j) { return j.add_update(t, text, d); });
    for (auto& record : write_.held->appends) {
      if (record.t == t) {
        record.text = std::move(text);
        record.d = d;
        return transcript_line(record);
      }
    }
    write_.held->updates.push_back(HeldUpdate{text, t, d});
    return TranscriptLine{t, d, std::move(text), std::nullopt};
  }
  for (auto& record : write_.unsaved) {
    if (record.t != t) continue;
    journal_or_warn(write_.unsaved_journal, [&](HoldJournal& j) { return j.add_update(t, text, d); });
    record.text = std::move(text);
    record.d = d;
    return transcript_line(record);
  }
  return rewrite_line(folder(), t, std::move(text), d);
}

Result<MoveReport> Store::move_storage(const fs::path& new_folder) {
  std::lock_guard write_lock(write_mutex_);
  TRY_VOID(refuse_while_held());
  std::unique_lock files_lock(files_lock_);
  std::lock_guard storage_lock(storage_mutex_);
  TRY(MoveReport report, move_transcripts_folder(folder_, new_folder));
  folder_ = new_folder;
  return report;
}

void Store::hold_writes() {
  std::lock_guard lock(write_mutex_);
  // A second hold keeps what the first one holds: those lines are written by the next apply.
  if (write_.held) return;
  write_.held.emplace();
  journal_or_warn(write_.journal, [](HoldJournal& j) { return j.begin(); });
}

void Store::set_hold_journal(fs::path path) {
  std::lock_guard lock(write_mutex_);
  write_.journal.emplace(std::move(path));
}

void Store::apply_held_lines() {
  std::lock_guard lock(write_mutex_);
  if (!write_.held) return;
  HeldWrites held = std::move(*write_.held);
  write_.held.reset();
  apply_held_locked(std::move(held));
  // Only once every line is in its day file: a crash before this point finds them in the journal.
  if (write_.journal) write_.journal->end();
}

void Store::apply_held_locked(HeldWrites held) {
  fs::path dir = folder();
  for (const auto& update : held.updates) {
    auto applied = rewrite_line(dir, update.t, update.text, update.d);
    if (!applied) {
      log::error(kStoreLog, "could not apply a held line update at {}: {}", display_time(update.t),
                 applied.error().what());
    }
  }
  for (const auto& record : held.appends) {
    auto written = write_or_keep_locked(dir, record);
    if (!written) {
      log::error(kStoreLog, "could not write a held transcript line at {}: {}", display_time(record.t),
                 written.error().what());
    }
  }
}

Result<void> Store::write_or_keep_locked(const fs::path& dir, const Record& record) {
  if (!write_.unsaved.empty()) write_unsaved_locked(dir);
  Error why;
  if (write_.unsaved.empty()) {
    auto written = create_dirs(dir);
    if (written) written = append_record(dir, day_file_path(dir, local_date(record.t)), record);
    if (written) return {};
    why = written.error();
  }
  if (write_.unsaved.size() >= kMaxUnsavedLines) {
    log::error(kStoreLog, "lost the transcript line at {}: {} lines are already waiting for the transcripts folder",
               display_time(record.t), write_.unsaved.size());
    return failf("The transcripts folder {} cannot be written, and {} lines are already waiting for it",
                 dir.string(), write_.unsaved.size());
  }
  if (write_.unsaved.empty()) {
    log::error(kStoreLog, "could not write to the transcripts folder {}: {}; keeping new lines until it can be written",
               dir.string(), why.what());
    set_save_problem(cannot_save(dir, why.what()));
    journal_or_warn(write_.unsaved_journal, [](HoldJournal& j) { return j.resume(); });
  }
  write_.unsaved.push_back(record);
  journal_or_warn(write_.unsaved_journal, [&](HoldJournal& j) { return j.add_append(record); });
  std::lock_guard lock(problem_mutex_);
  unsaved_count_ = write_.unsaved.size();
  return {};
}

void Store::write_unsaved_locked(const fs::path& dir) {
  if (write_.unsaved.empty()) return;
  if (!create_dirs(dir)) return;
  while (!write_.unsaved.empty()) {
    const Record& record = write_.unsaved.front();
    if (!append_record(dir, day_file_path(dir, local_date(record.t)), record)) break;
    write_.unsaved.pop_front();
  }
  {
    std::lock_guard lock(problem_mutex_);
    unsaved_count_ = write_.unsaved.size();
  }
  if (!write_.unsaved.empty()) return;
  // Only once every line is in its day file: a crash before this point finds them in the journal.
  if (write_.unsaved_journal) write_.unsaved_journal->end();
  log::info(kStoreLog, "the transcripts folder {} takes writes again; every kept line is written", dir.string());
  set_save_problem(std::nullopt);
}

void Store::set_save_problem(std::optional<std::string> problem) {
  std::lock_guard lock(problem_mutex_);
  save_problem_ = std::move(problem);
}

std::optional<std::string> Store::save_problem() const {
  std::lock_guard lock(problem_mutex_);
  return save_problem_;
}

std::size_t Store::unsaved_line_count() const {
  std::lock_guard lock(problem_mutex_);
  return unsaved_count_;
}

std::optional<std::string> Store::write_unsaved_lines() {
  {
    std::lock_guard lock(write_mutex_);
    write_unsaved_locked(folder());
  }
  return save_problem();
}

void Store::set_unsaved_journal(fs::path path) {
  std::lock_guard lock(write_mutex_);
  write_.unsaved_journal.emplace(path);
  auto lines = read_journal_lines(path);
  if (!lines) {
    log::error(kStoreLog, "could not read the transcript lines kept when Quorvel last stopped: {}", lines.error().what());
    return;
  }
  if (lines->empty()) {
    write_.unsaved_journal->end();
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  // A crash while the kept lines were being written leaves some of them in their day files too.
  fs::path dir = folder();
  std::map<LocalDate, std::optional<DayFile>> days;
  for (auto& record : *lines) {
    LocalDate day = local_date(record.t);
    auto found = days.find(day);
    if (found == days.end()) {
      auto read = read_day_file(day_file_path(dir, day));
      found = days.emplace(day, read ? std::optional<DayFile>(std::move(*read)) : std::nullopt).first;
    }
    if (found->second && found->second->line_at(record.t) != nullptr) continue;
    write_.unsaved.push_back(std::move(record));
  }
  log::warn(kStoreLog, "{} transcript line(s) kept when Quorvel last stopped wait for the transcripts folder",
            write_.unsaved.size());
  (void)write_.unsaved_journal->resume();
  {
    std::lock_guard lock(problem_mutex_);
    unsaved_count_ = write_.unsaved.size();
  }
  if (!write_.unsaved.empty()) {
    set_save_problem(cannot_save(dir, "the lines kept when Quorvel last stopped are not written yet"));
  }
  write_unsaved_locked(dir);
}

Result<std::uint64_t> Store::purge_range(const DateTime& start, const DateTime& end) {
  if (end < start) return fail("purge range ends before it starts");
  std::lock_guard lock(write_mutex_);
  TRY_VOID(refuse_while_held());
  fs::path dir = folder();

  using namespace std::chrono;
  auto whole_seconds = duration_cast<seconds>(end.instant - start.instant).count();
  std::uint64_t minutes = (static_cast<std::uint64_t>(whole_seconds) + 30) / 60;
  PurgeStats stats;
  stats.minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, std::numeric_limits<std::uint32_t>::max()));

  std::uint64_t total = 0;
  for (LocalDate day = local_date(start); day <= local_date(end); day = next_day(day)) {
    fs::path path = day_file_path(dir, day);
    TRY(DayFile file, read_day_file(path));
    std::uint32_t overlapping = 0;
    if (auto spans = spans_from_records(file.records())) {
      for (const auto& span : *spans) {
        if (span.ts_start <= end && span.ts_end >= start) ++overlapping;
      }
    }
    TRY(std::uint64_t removed, purge_day(path, std::move(file), start, end));
    if (removed == 0) continue;
    write_.last_lang.erase(day);
    StoreChange change;
    change.kind = StoreChangeKind::TranscriptPurged;
    change.day = day;
    change.purge = PurgeStats{stats.minutes, overlapping};
    notify_store_change(change);
    total += removed;
  }
  return total;
}

}  // namespace quorvel
