#pragma once
// A copy on disk of the lines the store holds during a pull. A hold can last minutes (a coding
// agent may take ten to resolve a rebase); should the program be killed meanwhile, the next start
// writes the journalled lines into their day files. The journal lives in the data folder, outside
// the transcripts folder and so outside the repository being pulled into.
//
// Each entry is one flushed line: {"append":<record>} or {"update":{"t":…,"d":…,"text":…}}.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "store/records.h"

namespace quorvel {

class HoldJournal {
 public:
  explicit HoldJournal(std::filesystem::path path) : path_(std::move(path)) {}

  // Starts an empty journal (a hold began).
  Result<void> begin();
  // Goes on adding to the journal already there (the lines of an earlier run are still waiting).
  Result<void> resume();
  Result<void> add_append(const Record& record);
  Result<void> add_update(const DateTime& t, const std::string& text, std::uint64_t d);
  // The hold ended and its lines are written: the journal goes.
  void end();

  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void> add(const std::string& line);
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The lines a journal at `path` holds, in order, with its updates applied to them; lines torn by a
// crash are left out. No file: no lines.
Result<std::vector<Record>> read_journal_lines(const std::filesystem::path& path);

// Writes the lines a journal at `path` holds into the day files of `folder` and removes it. A
// line whose time the day already has is not written again (the hold may have ended after the
// line was written but before the journal went). Answers the number of lines written.
Result<std::uint64_t> recover_hold_journal(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quorvel
