#pragma once
// The MCP server on standard input and output, for AI tools that start the program as a server.

#include <filesystem>

#include "common/result.h"

namespace quorvel {

// Serves MCP on stdin/stdout until the client closes the connection.
Result<void> mcp_stdio_task(const std::filesystem::path& data_dir);

}  // namespace quorvel
