#include "app/entry.h"
#include "models/benchmark_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>

#include <sys/stat.h>

#include "common/child_process.h"
#include "common/files.h"
#include "common/unique_fd.h"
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
      {{"/usr/bin/quorvel", "--help"}, Mode::Help},
      {{"/usr/bin/quorvel", "-h", "more"}, Mode::Help},
      {{"/usr/bin/quorvel", "--version"}, Mode::Version},
      {{"/usr/bin/quorvel", "-V"}, Mode::Version},
      {{"/usr/bin/quorvel", "mcp", "--help"}, Mode::Mcp},
      {{"/usr/bin/quorvel", "--verbose", "--help"}, Mode::Desktop},
      {{"/usr/bin/quorvel", "help"}, Mode::Desktop},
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

// The MCP mode keeps standard output for the protocol, whatever the log level; a client that
// leaves before initialize is the mode's failure, one that leaves afterwards its normal end.
TEST_F(EntryProcess, McpModeBySymlinkOrArgumentKeepsStdoutClean) {
  auto link = tmp_.path() / "quorvel-mcp";
  fs::create_symlink(program(), link);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  for (const auto& [path, args] :
       {std::pair{link, std::vector<std::string>{}},
        std::pair{program(), std::vector<std::string>{"mcp", "benchmark", "whisper", "/m.bin"}}}) {
    test::ProcessOptions options;
    options.env.emplace_back("HOME", tmp_.path().string());
    options.env.emplace_back("QUORVEL_LOG", "trace");
    options.argv0 = path.string();
    auto closed_early = test::run_process(path, args, options);
    EXPECT_EQ(closed_early.status, 1) << path;
    EXPECT_EQ(closed_early.out, "") << path;
    EXPECT_NE(closed_early.err.find("quorvel_lib: quorvel-mcp: standard input closed before the initialize request"),
              std::string::npos)
        << closed_early.err;

    options.stdin_text = initialize + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_spans"}})" + "\n";
    auto served = test::run_process(path, args, options);
    EXPECT_EQ(served.status, 0) << served.err;
    ASSERT_EQ(std::count(served.out.begin(), served.out.end(), '\n'), 2) << served.out;
    EXPECT_TRUE(served.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25")"))
        << served.out;
    EXPECT_NE(served.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\n  \"spans\": [])"),
              std::string::npos)
        << served.out;
    // The data folder does not exist here: the spool's warning goes to standard error.
    EXPECT_NE(served.err.find("could not spool MCP usage"), std::string::npos) << served.err;
  }
}

TEST_F(EntryProcess, McpModeRefusesADeeplyNestedRequestAndGoesOn) {
  test::ProcessOptions options;
  options.env.emplace_back("HOME", tmp_.path().string());
  options.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(100000, '[') +
      std::string(100000, ']') + "}}\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n";
  auto served = test::run_process(program(), {"mcp"}, options);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"),
            std::string::npos)
      << served.out;
  EXPECT_NE(served.out.find(R"({"jsonrpc":"2.0","id":3,"result":{}})"), std::string::npos) << served.out;
}

// A line longer than a message may be is refused under its id, without the process holding it,
// and the session goes on.
TEST_F(EntryProcess, McpModeRefusesALineOverTheCapWithoutHoldingIt) {
  SpawnOptions spawn;
  spawn.pipe_stdin = true;
  spawn.env = {{"HOME", tmp_.path().string()}};
  auto child = ChildProcess::spawn(program(), {"mcp"}, spawn);
  ASSERT_TRUE(child) << child.error().what();
  UniqueFd in(child->take_stdin());
  UniqueFd out(child->take_stdout());
  std::string pending;
  auto answer = [&] {
    char buf[4096];
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return std::string("(output ended)");
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return line;
  };
  // Kilobytes of memory the process has held at most so far.
  auto peak_kb = [&] {
    auto status = read_file(fs::path("/proc") / std::to_string(child->pid()) / "status").value_or("");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 6);
  };
  ASSERT_TRUE(write_all(in.get(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n"));
  ASSERT_TRUE(answer().starts_with(R"({"jsonrpc":"2.0","id":1,"result":)"));
  const long before = peak_kb();
  ASSERT_GT(before, 0);

  // The SDK puts the id last, after everything that makes a message long.
  ASSERT_TRUE(write_all(in.get(), R"({"jsonrpc":"2.0","method":"ping","params":{"x":")"));
  const std::string mib(std::size_t{1} << 20, 'a');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write_all(in.get(), mib));
  ASSERT_TRUE(write_all(in.get(), R"("},"id":"big"})" "\n" R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"));
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,"message":"Invalid request: a message may be at most 1 MiB long"}})");
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_LT(peak_kb() - before, 16 * 1024) << "the line was held";
  in.reset();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// The desktop mode without a window, with a data folder of its own, no sound server, no hub, and
// the MCP endpoint on a free port; info lines tell when the event loop runs.
test::ProcessOptions desktop_options(const fs::path& home) {
  fs::create_directories(home / ".local/share/com.orbelmistra.quorvel");
  std::ofstream(home / ".local/share/com.orbelmistra.quorvel/config.json")
      << R"({"mic_device":"default","system_audio_enabled":true,"whisper_model":"base","whisper_language":"auto",)"
         R"("start_at_login":false,"mcp_port":0})";
  test::ProcessOptions options;
  options.env = {{"HOME", home.string()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"QUORVEL_LOG", "info"},
                 {"PULSE_SERVER", "unix:/nonexistent/quorvel-test"},
                 {"QUORVEL_AUDIO_OPEN_TIMEOUT_MS", "300"},
                 {"QUORVEL_HF_ENDPOINT", "http://127.0.0.1:9"}};
  return options;
}

// What a crash leaves on standard error, in a plain or a sanitized build.
bool crashed(const test::ProcessResult& r) {
  return r.status == 139 || r.status == 134 || r.err.find("Sanitizer") != std::string::npos ||
         r.err.find("runtime error") != std::string::npos;
}

TEST_F(EntryProcess, ATerminationSignalEndsTheDesktopModeLikeTheQuitItem) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    auto options = desktop_options(tmp_.path());
    options.signals = {{std::chrono::milliseconds(50), "MCP server listening on", signo}};
    auto r = test::run_process(program(), {}, options);
    EXPECT_EQ(r.status, 0) << signo << ": " << r.err;
    EXPECT_FALSE(crashed(r)) << r.err;
  }
}

TEST_F(EntryProcess, QuittingAtAnyMomentOfStartUpNeverCrashes) {
  // The long run of this (200 quits under both sanitizers) is scripts/quit-at-random.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    auto options = desktop_options(tmp_.path());
    const auto at = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
    options.signals = {{at, "", SIGTERM}};
    auto r = test::run_process(program(), {}, options);
    // 0 once the event loop ran, 128 + 15 when the request came before it.
    EXPECT_TRUE(r.status == 0 || r.status == 143) << "quit at " << at.count() << " ms: " << r.status << "\n" << r.err;
    EXPECT_FALSE(crashed(r)) << "quit at " << at.count() << " ms:\n" << r.err;
  }
}

TEST_F(EntryProcess, AConfigJsonThatIsNoFileStopsStartUpWithoutWaiting) {
  auto options = desktop_options(tmp_.path());
  const fs::path config = tmp_.path() / ".local/share/com.orbelmistra.quorvel/config.json";
  fs::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  options.timeout = std::chrono::seconds(20);
  auto r = test::run_process(program(), {}, options);
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("load config: could not read " + config.string() + ": not a regular file"), std::string::npos)
      << r.err;
}

TEST_F(EntryProcess, BenchmarkModeSpeaksItsProtocolOnStdout) {
  auto r = run({"benchmark", "whisper", (tmp_.path() / "missing.bin").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("quorvel-benchmark: error ")) << r.out;
  EXPECT_EQ(r.out.find("loaded"), std::string::npos);
}

TEST_F(EntryProcess, HelpAndVersionPrintAndEndWithoutStartingAnything) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage:\n  quorvel "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Transcripts: " + (tmp_.path() / "Documents/Quorvel").string()), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Settings and models: " + (tmp_.path() / ".local/share/com.orbelmistra.quorvel").string()),
            std::string::npos)
      << help.out;
  auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("quorvel ") && version.out.ends_with("\n")) << version.out;
  EXPECT_EQ(help.err + version.err, "");
  // Nothing was created: no data folder, no transcripts folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".local"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "Documents"));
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
