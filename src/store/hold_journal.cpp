#include "store/hold_journal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/log.h"
#include "store/day_file.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kHoldJournalLog = "quorvel_lib::store";

// Walks a journal's entries in order: `append` gets each line held, `update` each later change to
// one (its time, text and duration). A line torn by a crash is the one that was being written, so
// it and anything else unreadable is passed over. Stops at the first callback that fails.
template <class Append, class Update>
Result<void> for_each_entry(std::string_view text, Append append, Update update) {
  std::vector<std::string> lines;
  (void)split_day_lines(text, [&lines](std::string_view raw) { lines.emplace_back(line_content(raw)); });
  for (const auto& line : lines) {
    if (is_blank(line)) continue;
    auto entry = json::parse_strict(line);
    if (!entry || !entry->is_object()) continue;
    if (auto a = entry->find("append"); a != entry->end()) {
      Record record;
      if (read_value(*a, record)) TRY_VOID(append(std::move(record)));
    } else if (auto u = entry->find("update"); u != entry->end() && u->is_object()) {
      auto t = parse_rfc3339(u->value("t", ""));
      if (!t || !(*u)["text"].is_string() || !(*u)["d"].is_number_unsigned()) continue;
      TRY_VOID(update(*t, (*u)["text"].get<std::string>(), (*u)["d"].get<std::uint64_t>()));
    }
  }
  return {};
}

}  // namespace

Result<void> HoldJournal::begin() {
  fd_.reset();
  TRY_VOID(create_private_dirs(path_.parent_path()));
  auto fd = open_regular(path_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  if (!fd) return fail(Error(fmt::format("could not start {}", path_.string()), fd.error()));
  fd_ = std::move(*fd);
  return {};
}

Result<void> HoldJournal::resume() {
  if (fd_.valid()) return {};
  TRY_VOID(create_private_dirs(path_.parent_path()));
  auto fd = open_regular(path_, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return fail(Error(fmt::format("could not open {}", path_.string()), fd.error()));
  fd_ = std::move(*fd);
  return {};
}

Result<void> HoldJournal::add(const std::string& line) {
  if (!fd_.valid()) return {};
  TRY_VOID(write_all(fd_.get(), line + "\n"));
  if (::fdatasync(fd_.get()) != 0) return fail_errno(errno);
  return {};
}

Result<void> HoldJournal::add_append(const Record& record) {
  Json j = Json::object();
  j["append"] = to_json(record);
  return add(json::compact(j));
}

Result<void> HoldJournal::add_update(const DateTime& t, const std::string& text, std::uint64_t d) {
  Json u = Json::object();
  u["t"] = format_rfc3339(t);
  u["d"] = d;
  u["text"] = text;
  Json j = Json::object();
  j["update"] = std::move(u);
  return add(json::compact(j));
}

void HoldJournal::end() {
  if (!fd_.valid()) return;
  fd_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<std::vector<Record>> read_journal_lines(const fs::path& path) {
  auto text = read_file_if_present(path);
  if (!text) return fail(text.error().context(fmt::format("could not read {}", path.string())));
  std::vector<Record> records;
  if (!*text) return records;
  TRY_VOID(for_each_entry(
      **text,
      [&](Record record) -> Result<void> {
        records.push_back(std::move(record));
        return {};
      },
      [&](const auto& t, const std::string& new_text, std::uint64_t d) -> Result<void> {
        for (auto& record : records) {
          if (record.t != t) continue;
          record.text = new_text;
          record.d = d;
        }
        return {};
      }));
  return records;
}

Result<std::uint64_t> recover_hold_journal(const fs::path& path, const fs::path& folder) {
  auto text = read_file(path);
  if (!text) {
    if (!path_exists(path)) return 0;
    return fail(text.error());
  }
  std::uint64_t written = 0;
  TRY_VOID(for_each_entry(
      *text,
      [&](Record record) -> Result<void> {
        fs::path day = day_file_path(folder, local_date(record.t));
        TRY(DayFile file, read_day_file(day));
        if (file.line_at(record.t) != nullptr) return {};
        TRY_VOID(append_record(folder, day, record));
        ++written;
        return {};
      },
      [&](const auto& t, const std::string& new_text, std::uint64_t d) -> Result<void> {
        fs::path day = day_file_path(folder, local_date(t));
        TRY(DayFile file, read_day_file(day));
        DayLine* at = file.line_at(t);
        if (at == nullptr) return {};
        at->record->text = new_text;
        at->record->d = d;
        at->changed = true;
        return rewrite_day_file(day, file);
      }));
  std::error_code ec;
  fs::remove(path, ec);
  if (written > 0) log::warn(kHoldJournalLog, "wrote {} transcript line(s) held when Quorvel last stopped", written);
  return written;
}

}  // namespace quorvel
