#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace quorvel::platform {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The user-dirs file holds shell assignments such as XDG_DOCUMENTS_DIR="$HOME/Documents";
// only "$HOME" is expanded there, as the file's own format allows.
std::optional<std::string> read_user_dir(const fs::path& file, std::string_view key,
                                         const fs::path& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view l(line);
    l.remove_prefix(start);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    auto value = l.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"') {
      auto close = value.find('"', 1);
      if (close == std::string_view::npos) continue;
      value = value.substr(1, close - 1);
    }
    std::string v(value);
    if (v.starts_with("$HOME")) v = home.string() + v.substr(5);
    found = v;  // the last assignment wins, as in the shell
  }
  return found;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> local_data_dir() {
  if (auto d = env("XDG_DATA_HOME"); d && fs::path(*d).is_absolute()) return fs::path(*d);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> config_dir() {
  if (auto c = env("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) return fs::path(*c);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> cache_dir() {
  if (auto c = env("XDG_CACHE_HOME"); c && fs::path(*c).is_absolute()) return fs::path(*c);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path config_home = config_dir().value_or(*home / ".config");
  auto from_file = read_user_dir(config_home / "user-dirs.dirs", "XDG_DOCUMENTS_DIR", *home);
  if (!from_file) from_file = env("XDG_DOCUMENTS_DIR");
  if (from_file && fs::path(*from_file).is_absolute()) return fs::path(*from_file);
  return *home / "Documents";
}

}  // namespace quorvel::platform
