#pragma once
// A folder of the fuzzing process's own for drivers whose parser reads files: made at the first
// use (in memory where /dev/shm exists), removed when the process ends normally.

#include <filesystem>
#include <string_view>

namespace quorvel::fuzz {

const std::filesystem::path& scratch_dir();
// Writes `bytes` to `path`, replacing it; the process ends when that fails.
void put_file(const std::filesystem::path& path, std::string_view bytes);
// A transcripts folder in the scratch folder with one day, 2025-03-01, holding one closed span.
const std::filesystem::path& fixture_transcripts();

}  // namespace quorvel::fuzz
