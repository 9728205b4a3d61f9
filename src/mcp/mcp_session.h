#pragma once
// One MCP protocol session over the dispatch: turns client messages into answer texts and agrees
// on the protocol version. The stdio and the HTTP transport each drive one a client.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "mcp/mcp_dispatch.h"

namespace quorvel::mcp {

// The protocol versions this server speaks, newest first.
bool supported_protocol_version(std::string_view version);

class McpSession {
 public:
  explicit McpSession(std::shared_ptr<McpHost> host) : server_(std::move(host)) {}

  // The answer to a request, as one JSON-RPC message text.
  std::string answer(const IncomingMessage& request);
  // Whether an initialize was answered successfully.
  bool initialized() const { return initialized_.load(); }
  const PeerInfo& peer() const { return peer_; }

 private:
  McpServer server_;
  PeerInfo peer_;
  std::atomic<bool> initialized_{false};
};

}  // namespace quorvel::mcp
