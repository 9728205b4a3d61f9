#include "app/entry.h"
#include "models/benchmark_cli.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(Entry, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Desktop},
      {{"/usr/bin/quorvel"}, Mode::Desktop},
      {{"/opt/q/quorvel-mcp"}, Mode::Mcp},
      {{"quorvel-mcp.exe"}, Mode::Mcp},
      {{"/opt/q/quorvel-MCP"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "mcp", "--verbose"}, Mode::Mcp},
      {{"/usr/bin/quorvel", "MCP"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "--x", "mcp"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "benchmark", "whisper"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "benchmark", "tiny", "/m.bin"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "benchmark", "Whisper", "/m.bin"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "bench", "whisper", "/m.bin"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "benchmark", "whisper", "/m.bin"}, Mode::Benchmark},
      {{"/usr/bin/quorvel", "benchmark", "parakeet", "/models/p", "more"}, Mode::Benchmark},
      {{"/usr/bin/quorvel", "mcp", "benchmark", "whisper", "/m.bin"}, Mode::Mcp},
      {{"/opt/q/quorvel-mcp", "benchmark", "whisper", "/m.bin"}, Mode::Mcp},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(choose_mode(c.args), c.mode) << joined;
  }
}

TEST(Entry, BenchmarkPathPassesThroughUnchanged) {
  std::vector<std::string> args{"q", "benchmark", "whisper", "/models/\xff\xfe.bin"};
  auto request = run_benchmark_cli(args);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->engine, Engine::Whisper);
  EXPECT_EQ(request->model_path.native(), "/models/\xff\xfe.bin");
}

class EntryProcess : public ::testing::Test {
 protected:
  fs::path program() const { return test::build_dir() / "quorvel"; }
  test::ProcessResult run(const std::vector<std::string>& args, test::ProcessOptions options = {}) {
    options.env.emplace_back("HOME", tmp_.path().string());
    options.env.emplace_back("XDG_DATA_HOME", std::nullopt);
    options.env.emplace_back("QUORVEL_LOG", std::nullopt);
    return test::run_process(program(), args, options);
  }
  test::TempDir tmp_;
};

// The MCP mode keeps standard output for the protocol, whatever the log level.
TEST_F(EntryProcess, McpModeBySymlinkOrArgumentKeepsStdoutClean) {
  auto link = tmp_.path() / "quorvel-mcp";
  fs::create_symlink(program(), link);
  for (const auto& [path, args] :
       {std::pair{link, std::vector<std::string>{}},
        std::pair{program(), std::vector<std::string>{"mcp", "benchmark", "whisper", "/m.bin"}}}) {
    test::ProcessOptions options;
    options.env.emplace_back("QUORVEL_LOG", "trace");
    options.argv0 = path.string();
    auto r = test::run_process(path, args, options);
    EXPECT_EQ(r.out, "") << path;
    EXPECT_NE(r.err.find("quorvel_lib: quorvel-mcp: "), std::string::npos) << r.err;
  }
}

TEST_F(EntryProcess, BenchmarkModeSpeaksItsProtocolOnStdout) {
  auto r = run({"benchmark", "whisper", (tmp_.path() / "missing.bin").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("quorvel-benchmark: error ")) << r.out;
  EXPECT_EQ(r.out.find("loaded"), std::string::npos);
}

TEST_F(EntryProcess, OtherArgumentsStartTheDesktopMode) {
  // A data folder that cannot be made stops the desktop start-up at its first step.
  std::ofstream(tmp_.path() / "file") << "x";
  test::ProcessOptions options;
  options.env = {{"HOME", tmp_.path().string()}, {"XDG_DATA_HOME", (tmp_.path() / "file" / "data").string()}};
  auto r = test::run_process(program(), {"benchmark", "whisper"}, options);
  EXPECT_EQ(r.out.find("quorvel-benchmark"), std::string::npos);
  EXPECT_EQ(r.out.find("quorvel-mcp"), std::string::npos);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err.starts_with("create app data directory: ")) << r.err;
}

}  // namespace
}  // namespace quorvel
