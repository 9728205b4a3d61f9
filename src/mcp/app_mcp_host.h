#pragma once
// The desktop application's MCP host: the application's own store, and usage recorded for the
// HTTP transport through the usage handle.

#include <memory>

#include "mcp/mcp_host.h"
#include "usage/mcp_usage_sink.h"

namespace quorvel {

class AppMcpHost final : public McpHost {
 public:
  // Without a usage sink nothing is recorded.
  AppMcpHost(std::shared_ptr<Store> store, std::shared_ptr<McpUsageSink> usage)
      : store_(std::move(store)), usage_(std::move(usage)) {}

  Result<std::shared_ptr<Store>> store() override { return store_; }
  std::filesystem::path storage_location() override;
  void record_usage(const McpUsage& usage) override;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<McpUsageSink> usage_;
};

}  // namespace quorvel
