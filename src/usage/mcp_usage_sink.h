#pragma once
// What the MCP server's in-app host needs of the usage handle: today's MCP counters, the set of
// clients seen in this run, the sharing flag and the connection event. The usage handle implements
// it, so the MCP server depends on these few operations only.

#include <string>
#include <string_view>

namespace quorvel {

enum class McpTransport { Http, Stdio };

std::string_view mcp_transport_name(McpTransport transport);

class McpUsageSink {
 public:
  virtual ~McpUsageSink() = default;
  // Counters count only while sharing is on; the sink checks that itself.
  virtual void bump_mcp_connection(McpTransport transport) = 0;
  virtual void bump_mcp_tool(McpTransport transport, std::string_view tool) = 0;
  // True when this pair was not seen yet in this run (remembered whatever the sharing flag).
  virtual bool first_seen_mcp_client(McpTransport transport, std::string_view client) = 0;
  virtual bool sharing() const = 0;
  // Queues the usage event mcp_client_connected; the caller has checked sharing().
  virtual void record_mcp_client_connected(McpTransport transport, std::string client,
                                           std::string client_version) = 0;
};

}  // namespace quorvel
