// Until the MCP server is built in, the stdio mode can only report that.
#include "mcp/mcp_stdio.h"

namespace quorvel {

Result<void> mcp_stdio_task(const std::filesystem::path&) {
  return fail("the MCP server is not available in this build");
}

}  // namespace quorvel
