#pragma once
// The interface through which the MCP server reaches the program around it: the transcript store,
// the transcripts folder and usage recording. The desktop application and the stdio mode each have
// one implementation. A host is shared by every session and called from any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "common/result.h"

namespace quorvel {

class Store;

// A client sent initialize; both texts are copies of its clientInfo, unchecked.
struct McpConnected {
  std::string client;
  std::string version;
  bool operator==(const McpConnected&) const = default;
};
// A tool body started.
struct McpToolCall {
  std::string name;
  bool operator==(const McpToolCall&) const = default;
};
// The usage notice handed to record_usage.
using McpUsage = std::variant<McpConnected, McpToolCall>;

class McpHost {
 public:
  virtual ~McpHost() = default;
  // A shared store to read from, or a one-line reason why there is none.
  virtual Result<std::shared_ptr<Store>> store() = 0;
  virtual std::filesystem::path storage_location() = 0;
  // Never fails: what goes wrong inside is the host's to log and drop.
  virtual void record_usage(const McpUsage& usage) = 0;
};

}  // namespace quorvel
