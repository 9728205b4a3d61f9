#pragma once
// Shared pieces of the MCP tests: a host that records its usage notices, a store on a copy of the
// fixture day files, and a session that answers message texts.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "mcp/mcp_host.h"
#include "mcp/mcp_session.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {

class RecordingHost final : public McpHost {
 public:
  explicit RecordingHost(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::shared_ptr<Store>> store() override {
    if (store_error) return fail(*store_error);
    return std::make_shared<Store>(folder_);
  }
  std::filesystem::path storage_location() override { return folder_; }
  void record_usage(const McpUsage& usage) override {
    std::lock_guard lock(mutex_);
    usages_.push_back(usage);
  }
  std::vector<McpUsage> usages() const {
    std::lock_guard lock(mutex_);
    return usages_;
  }

  std::optional<std::string> store_error;

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::vector<McpUsage> usages_;
};

// A copy of tests/fixtures/mcp/transcripts in a scratch folder.
inline std::filesystem::path copy_fixture_transcripts(const std::filesystem::path& into) {
  std::filesystem::copy(fixture("mcp/transcripts"), into, std::filesystem::copy_options::recursive);
  return into;
}

// Sends one JSON-RPC message text through a session and parses the answer.
inline json::Json answer_to(mcp::McpSession& session, const std::string& text) {
  auto message = mcp::parse_message(text);
  EXPECT_TRUE(message.has_value()) << text;
  if (!message) return nullptr;
  return json::parse_strict(session.answer(*message)).value();
}

inline std::string request(int id, const std::string& method, const std::string& params = "") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

}  // namespace quorvel::test
