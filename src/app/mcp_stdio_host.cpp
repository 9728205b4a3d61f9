#include "app/mcp_stdio_host.h"

#include "settings/config.h"
#include "store/store.h"
#include "usage/mcp_spool.h"

namespace quorvel {
namespace {

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

std::filesystem::path StdioMcpHost::storage_location() {
  auto config = load_config(data_dir_);
  if (config && config->transcripts_dir && !is_blank(*config->transcripts_dir)) {
    std::filesystem::path configured(*config->transcripts_dir);
    // As in the desktop application, a relative folder is not taken: it would name a folder
    // under wherever the AI tool happened to start this process.
    if (configured.is_absolute()) return configured;
  }
  return default_folder_().value_or(std::filesystem::path());
}

Result<std::shared_ptr<Store>> StdioMcpHost::store() {
  auto folder = storage_location();
  if (folder.empty()) {
    return fail("no transcripts folder: config.json names none and the Documents folder is unknown");
  }
  return std::make_shared<Store>(std::move(folder));
}

void StdioMcpHost::record_usage(const McpUsage& usage) {
  auto config = load_config(data_dir_);
  if (!config || !config->usage_sharing) return;
  if (const auto* connected = std::get_if<McpConnected>(&usage)) {
    spool_mcp_usage(data_dir_, SpoolConnected{connected->client, connected->version});
  } else {
    spool_mcp_usage(data_dir_, SpoolTool{std::get<McpToolCall>(usage).name});
  }
}

}  // namespace quorvel
