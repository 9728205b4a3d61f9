#pragma once
// Files an agent writes through a shell command rather than through the client: the targets of
// here-document commands (`cat <<EOF > file`, `... | tee -a file`), resolved against the working
// folder and any `cd` before them. A reading of the text only; nothing is run, and any doubt
// (variables, globs, relative folders after `cd`) gives fewer paths rather than wrong ones.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agents {

// Absolute paths in order of first appearance, without duplicates. An empty `cwd` counts as none.
std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd,
                                             const std::optional<std::filesystem::path>& home);
// The same with the user's home folder.
std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd);

}  // namespace quorvel::agents
