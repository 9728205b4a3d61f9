// git's output as git sync reads it. What git prints names what a repository holds (paths, remote
// names and addresses, a remote's messages), which anyone who can push to the remote chooses.
// Every reader takes any bytes; a path quoted for fast-import reads back as itself; only day files
// directly below the folder are named from a status listing.
#include <string>

#include "fuzz_target.h"
#include "git_sync/git_repo.h"
#include "git_sync/git_runner.h"

using namespace quorvel;

namespace {

// fast-import's reading of a C-style quoted path.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= quoted.size()) return std::nullopt;
    if (quoted[i] == '"' || quoted[i] == '\\') {
      out += quoted[i];
    } else if (i + 2 < quoted.size() && quoted[i] >= '0' && quoted[i] <= '3') {
      int value = 0;
      for (int k = 0; k < 3; ++k, ++i) {
        if (quoted[i] < '0' || quoted[i] > '7') return std::nullopt;
        value = value * 8 + (quoted[i] - '0');
      }
      --i;
      out += static_cast<char>(value);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

QUORVEL_FUZZ_TARGET(git_output) {
  const auto text = fuzz::as_text(data, size);

  const auto quoted = git::quoted_path(text);
  FUZZ_CHECK(unquote(quoted) == std::string(text));

  for (const auto& [path, staged] : git::parse_raw_diff(text)) {
    FUZZ_CHECK(!path.empty() && path.find('\0') == std::string::npos);
    FUZZ_CHECK(staged.mode.find('\0') == std::string::npos && staged.blob.find('\0') == std::string::npos);
  }

  for (const auto& remote : git::parse_remotes(text)) {
    FUZZ_CHECK(remote.name.find_first_of("\t\n") == std::string::npos);
    FUZZ_CHECK(remote.url.find('\n') == std::string::npos);
  }

  (void)git::parse_commit_count(text);

  for (std::string_view prefix : {"", "notes/"}) {
    for (const auto& name : git::day_files_in_status(text, prefix)) {
      FUZZ_CHECK(git::is_day_file_name(name));
      FUZZ_CHECK(name.find('/') == std::string::npos);
    }
  }

  // What a failed run printed, as the user is told it.
  const auto half = text.size() / 2;
  FUZZ_CHECK(!git::error_text(text.substr(0, half), text.substr(half)).empty());
  (void)git::failure_detail(text.substr(0, half), text.substr(half));
  (void)git::classify_failure(text);
  return 0;
}
