#include "usage/mcp_usage_sink.h"

namespace quorvel {

std::string_view mcp_transport_name(McpTransport transport) {
  return transport == McpTransport::Http ? "http" : "stdio";
}

}  // namespace quorvel
