#pragma once
// Where an installed stdio helper is expected: ~/.local/bin/quorvel-mcp.

#include <filesystem>
#include <optional>

namespace quorvel {

// Nothing when the home folder is unknown.
std::optional<std::filesystem::path> mcp_helper_path();

}  // namespace quorvel
