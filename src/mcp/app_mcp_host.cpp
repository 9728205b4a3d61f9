#include "mcp/app_mcp_host.h"

#include "store/store.h"
#include "usage/client_sanitizers.h"

namespace quorvel {

std::filesystem::path AppMcpHost::storage_location() { return store_->storage_location(); }

void AppMcpHost::record_usage(const McpUsage& usage) {
  if (!usage_) return;
  constexpr auto kHttp = McpTransport::Http;
  if (const auto* tool = std::get_if<McpToolCall>(&usage)) {
    usage_->bump_mcp_tool(kHttp, tool->name);
    return;
  }
  const auto& connected = std::get<McpConnected>(usage);
  std::string client = sanitize_client_name(connected.client);
  usage_->bump_mcp_connection(kHttp);
  if (!usage_->first_seen_mcp_client(kHttp, client)) return;
  std::string version = sanitize_version(connected.version).value_or("unknown");
  if (usage_->sharing()) usage_->record_mcp_client_connected(kHttp, std::move(client), std::move(version));
}

}  // namespace quorvel
