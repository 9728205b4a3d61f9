#pragma once
// The request dispatch of the MCP server: one answer for every request kind of the protocol. Both
// transports and both hosts share it.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_host.h"
#include "mcp/mcp_tools.h"

namespace quorvel::mcp {

// One server a protocol session; it holds only the shared host.
class McpServer {
 public:
  explicit McpServer(std::shared_ptr<McpHost> host) : host_(std::move(host)) {}
  McpHost& host() const { return *host_; }

 private:
  std::shared_ptr<McpHost> host_;
};

// What the session knows of its client: the parameters of its last initialize.
class PeerInfo {
 public:
  void set(json::Json params);
  std::optional<json::Json> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<json::Json> params_;
};

// A view of one request: it refers to the parsed message, which outlives the dispatch.
struct McpRequest {
  std::string_view method;
  const json::Json& params;  // an object, or null when absent
  std::span<const std::string> repeated_arguments;
};

struct RequestContext {
  PeerInfo* peer = nullptr;
};

McpAnswer mcp_handle_request(const McpServer& server, const McpRequest& request, RequestContext& context);

McpAnswer mcp_initialize(const McpServer& server, const json::Json& params, RequestContext& context);
json::Json mcp_list_tools();
std::optional<json::Json> mcp_get_tool(std::string_view name);
McpAnswer mcp_call_tool(const McpServer& server, std::string_view name, const ToolCall& call);

}  // namespace quorvel::mcp
