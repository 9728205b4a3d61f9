#pragma once
// Paths compared the way users mean them: by their components, so that "/a/b", "/a//b" and
// "/a/b/" name one folder. Nothing is resolved on disk.

#include <filesystem>

namespace quorvel {

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` lies strictly below `outer`.
bool is_below(const std::filesystem::path& inner, const std::filesystem::path& outer);
// `path` written relative to `base` when it lies at or below it; empty otherwise.
std::filesystem::path relative_below(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace quorvel
