#pragma once
// The data folder (the program's own files) and the transcripts folder (the day files).

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvel {

inline constexpr const char* kAppIdentifier = "com.orbelmistra.quorvel";

// The data folder, created (mode 0700) with any missing parents.
Result<std::filesystem::path> ensure_app_data_dir();
// The data folder's path; creates nothing.
Result<std::filesystem::path> app_data_dir();
// Documents/Quorvel; creates nothing.
Result<std::filesystem::path> default_transcripts_dir();
// The transcripts folder in use: the configured one when it can be created, else the default one.
Result<std::filesystem::path> resolve_transcripts_dir(const std::optional<std::string>& configured);
Result<std::filesystem::path> agents_catalog_path();

// True when two paths have the same components (repeated and trailing separators ignored).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvel
