#include "mcp/mcp_helper_path.h"

#include "platform/known_folders.h"

namespace quorvel {

std::optional<std::filesystem::path> mcp_helper_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "bin" / "quorvel-mcp";
}

}  // namespace quorvel
