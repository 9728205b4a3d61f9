#pragma once
// The MCP server on standard input and output: one client, one session, one JSON-RPC message a
// line. Standard output carries protocol messages only. A line longer than mcp::kMaxMessageBytes
// is answered with an Invalid Request error (under its id when one could be seen) without being
// held, and the session goes on.

#include <memory>

#include "common/result.h"
#include "mcp/mcp_host.h"

namespace quorvel {

// Serves one client on the two descriptors until it closes its input. Fails only when the input
// ends or breaks before initialize was answered; after that any end of the connection is success.
Result<void> mcp_stdio_task(std::shared_ptr<McpHost> host, int in_fd = 0, int out_fd = 1);

}  // namespace quorvel
