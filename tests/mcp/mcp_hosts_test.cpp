// The two hosts: what the desktop host hands to usage statistics for HTTP clients, and how the
// stdio host follows config.json from one call to the next.
#include <gtest/gtest.h>

#include <fstream>

#include "settings/config.h"
#include "app/mcp_stdio_host.h"
#include "common/files.h"
#include "mcp/app_mcp_host.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "usage/mcp_spool.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class FakeUsage final : public McpUsageSink {
 public:
  void bump_mcp_connection(McpTransport t) override { log.push_back(fmt::format("connection {}", mcp_transport_name(t))); }
  void bump_mcp_tool(McpTransport t, std::string_view tool) override {
    log.push_back(fmt::format("tool {} {}", mcp_transport_name(t), tool));
  }
  bool first_seen_mcp_client(McpTransport, std::string_view client) override {
    return seen.insert(std::string(client)).second;
  }
  bool sharing() const override { return sharing_on; }
  void record_mcp_client_connected(McpTransport t, std::string client, std::string version) override {
    log.push_back(fmt::format("event {} {} {}", mcp_transport_name(t), client, version));
  }
  std::vector<std::string> log;
  std::set<std::string> seen;
  bool sharing_on = true;
};

TEST(AppMcpHost, RecordsHttpConnectionsAndToolCalls) {
  auto usage = std::make_shared<FakeUsage>();
  AppMcpHost host(std::make_shared<Store>("/nonexistent"), usage);
  host.record_usage(McpConnected{"Tool", "1.2.3"});
  host.record_usage(McpConnected{"Tool", "1.2.4"});  // seen already: counted only
  host.record_usage(McpToolCall{"read_span"});
  host.record_usage(McpConnected{std::string(65, 'a'), "v1"});
  host.record_usage(McpConnected{"T\xc3\xa9l\xc3\xa9", "2.0.0-beta+5"});
  usage->sharing_on = false;
  host.record_usage(McpConnected{"Other", "3"});
  EXPECT_EQ(usage->log, (std::vector<std::string>{
                            "connection http", "event http Tool 1.2.3", "connection http", "tool http read_span",
                            "connection http", "event http unknown unknown",
                            // the second unknown name is no new client
                            "connection http", "connection http"}));
  EXPECT_TRUE(usage->seen.count("Other"));
  EXPECT_EQ(host.storage_location(), fs::path("/nonexistent"));
}

class StdioHost : public ::testing::Test {
 protected:
  StdioHost() { fs::create_directories(data_); }
  void write_config(const std::function<void(Config&)>& change) {
    Config config = default_config();
    change(config);
    ASSERT_TRUE(save_config(config, data_));
  }
  StdioMcpHost host(std::optional<fs::path> documents_default = std::nullopt) {
    auto fallback = documents_default.value_or(tmp_.path() / "Documents" / "Quorvel");
    return StdioMcpHost(data_, [fallback]() -> Result<fs::path> {
      if (fallback.empty()) return fail("no documents directory");
      return fallback;
    });
  }
  std::string spool() { return read_file(data_ / kMcpSpoolFile).value_or(""); }
  long spooled_lines() {
    auto text = spool();
    return std::count(text.begin(), text.end(), '\n');
  }

  test::TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
};

TEST_F(StdioHost, StorageLocationFollowsConfigJsonAtEveryCall) {
  auto h = host();
  auto documents = tmp_.path() / "Documents" / "Quorvel";
  struct Case {
    std::optional<std::string> configured;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, documents},
      {"  \t ", documents},
      {(tmp_.path() / "a").string(), tmp_.path() / "a"},
      {(tmp_.path() / "b ").string(), tmp_.path() / "b "},  // not trimmed
      {"relative/folder", documents},
  };
  for (const auto& c : cases) {
    write_config([&](Config& config) { config.transcripts_dir = c.configured; });
    EXPECT_EQ(h.storage_location(), c.expected) << c.configured.value_or("(none)");
  }
  fs::remove(data_ / "config.json");
  EXPECT_EQ(h.storage_location(), documents);
}

TEST_F(StdioHost, EachStoreReadsTheFolderConfiguredAtThatCall) {
  auto h = host();
  auto a = tmp_.path() / "a";
  auto b = tmp_.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  ASSERT_TRUE(write_file_atomic(b / "2025-01-02.jsonl", R"({"t":"2025-01-02T10:00:00Z","d":1,"text":"hi"})"
                                                        "\n"));
  write_config([&](Config& config) { config.transcripts_dir = a.string(); });
  auto first = h.store();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->list_days().value().empty());
  write_config([&](Config& config) { config.transcripts_dir = b.string(); });
  auto second = h.store();
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ((*second)->list_days().value().size(), 1u);
  EXPECT_FALSE(fs::exists(a / "span-index.json"));
  EXPECT_FALSE(fs::exists(data_ / "span-index.json"));
}

TEST_F(StdioHost, WithoutAnyFolderTheStoreFailsInsteadOfServingTheWorkingFolder) {
  auto h = host(fs::path());
  EXPECT_EQ(h.storage_location(), fs::path());
  auto store = h.store();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().what(), "no transcripts folder: config.json names none and the Documents folder is unknown");
}

TEST_F(StdioHost, SpoolsUsageOnlyWhileSharingIsOn) {
  auto h = host();
  h.record_usage(McpConnected{"client \"q\"", "1.0"});  // no config.json: the defaults share
  h.record_usage(McpToolCall{"search_spans"});
  EXPECT_EQ(spool(), "{\"event\":\"connected\",\"client\":\"client \\\"q\\\"\",\"version\":\"1.0\"}\n"
                     "{\"event\":\"tool\",\"name\":\"search_spans\"}\n");
  write_config([](Config& config) { config.usage_sharing = false; });
  h.record_usage(McpToolCall{"read_span"});
  EXPECT_EQ(spooled_lines(), 2);
  // A config.json that does not read as settings is no consent, whatever it says.
  for (const char* damaged : {R"({"usage_sharing": false})", R"({"usage_sharing": true})", "{\"mcp_port\":\"8730\",}"}) {
    ASSERT_TRUE(write_file_atomic(data_ / "config.json", damaged));
    h.record_usage(McpToolCall{"read_span"});
    EXPECT_EQ(spooled_lines(), 2) << damaged;
  }
  // A config.json that cannot be read drops the notice too.
  fs::remove(data_ / "config.json");
  fs::create_directory(data_ / "config.json");
  h.record_usage(McpToolCall{"read_span"});
  EXPECT_EQ(spooled_lines(), 2);
}

}  // namespace
}  // namespace quorvel
