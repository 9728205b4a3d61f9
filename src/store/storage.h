#pragma once
// The transcripts folder as the user sees it, and moving its day files to another folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace quorvel {

struct StorageInfo {
  std::string dir;
  std::string display;  // the path with the home folder written as "~"
};

json::Json to_json(const StorageInfo& info);

// "~" for the home folder itself, "~/rest" below it, the full path otherwise (and when the home
// folder is unknown).
std::string display_path(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);
// The folder with the user's home folder.
StorageInfo storage_info(const std::filesystem::path& folder);

struct MoveReport {
  std::vector<std::string> left_behind;  // names of the entries that stayed in the old folder, sorted
  std::uint64_t moved = 0;               // day files moved
};

// Moves the day files (regular "*.jsonl" files) of `current` into `next` and removes `current`
// when nothing else is left in it. Every file is first placed in `next` (a hard link, or a
// flushed copy across file systems) while the original stays; only when all are placed are the
// originals removed. A failure before that removes the placed files again and leaves `current`
// complete; a failure after it is a warning, since every day file is then in `next`.
Result<MoveReport> move_transcripts_folder(const std::filesystem::path& current, const std::filesystem::path& next);

// Deletes the ".wav" files this program leaves in the transcripts folder. The Linux program
// records none there, so every ".wav" file there is the user's own and nothing is deleted.
Result<std::uint64_t> cleanup_leftover_wavs(const std::filesystem::path& folder);
// Whether a new file of a few bytes can be written in the folder (a full disk, a folder of
// another user, a read-only mount all refuse it): a probe file is written and removed again.
Result<void> check_folder_writable(const std::filesystem::path& folder);

}  // namespace quorvel
