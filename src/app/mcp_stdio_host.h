#pragma once
// The MCP host of the stdio mode. The stdio process serves one AI tool for as long as the tool
// runs, next to the desktop application, so it keeps nothing: every call reads config.json afresh
// and opens its own store, and a moved transcripts folder or usage sharing switched off take
// effect at the next call.

#include <filesystem>
#include <functional>

#include "app/paths.h"
#include "mcp/mcp_host.h"

namespace quorvel {

class StdioMcpHost final : public McpHost {
 public:
  using DefaultFolder = std::function<Result<std::filesystem::path>()>;
  // `default_folder` gives Documents/Quorvel; tests replace it.
  explicit StdioMcpHost(std::filesystem::path data_dir, DefaultFolder default_folder = default_transcripts_dir)
      : data_dir_(std::move(data_dir)), default_folder_(std::move(default_folder)) {}

  // A new store on the storage location, with its span index in memory only. Fails when there is
  // no transcripts folder to serve (no configured folder and no Documents folder).
  Result<std::shared_ptr<Store>> store() override;
  // The configured folder when it is set, not blank and absolute; else Documents/Quorvel; an empty
  // path when neither is known.
  std::filesystem::path storage_location() override;
  // Appends the notice to the usage spool while usage sharing is on.
  void record_usage(const McpUsage& usage) override;

 private:
  std::filesystem::path data_dir_;
  DefaultFolder default_folder_;
};

}  // namespace quorvel
