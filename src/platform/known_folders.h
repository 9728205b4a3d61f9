#pragma once
// The user's known folders, as the XDG base-directory and user-dirs conventions define them.

#include <filesystem>
#include <optional>

namespace quorvel::platform {

// $HOME, else the password database's home folder.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();
// XDG_DOCUMENTS_DIR from the user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs), as xdg-user-dir
// reads it, else ~/Documents.
std::optional<std::filesystem::path> documents_dir();

}  // namespace quorvel::platform
