// The start-up summary of the desktop mode without a window: its text, when it is printed, and the
// real program printing it on a first start that cannot download its model.

#include "app/startup_summary.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "capture/pulse_server.h"
#include "common/files.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

StartupFacts first_start() {
  StartupFacts f;
  f.version = "1.2.3";
  f.transcripts_dir = "/home/ann/Documents/Quorvel";
  f.data_dir = "/home/ann/.local/share/com.orbelmistra.quorvel";
  f.model_name = "large-v3-turbo";
  f.model_size_mb = 1620;
  f.model_status = {ModelState::Downloading, {}};
  f.hub = "https://huggingface.co";
  f.mcp_port = 8730;
  f.mic_device = "default";
  return f;
}

TEST(StartupSummary, Text) {
  const std::string head =
      "Quorvel 1.2.3\n"
      "  transcripts   /home/ann/Documents/Quorvel\n"
      "  data          /home/ann/.local/share/com.orbelmistra.quorvel\n";
  struct Case {
    const char* name;
    std::function<void(StartupFacts&)> change;
    std::string rest;
  };
  const Case cases[] = {
      {"a first start", [](StartupFacts&) {},
       "  speech model  large-v3-turbo, downloading 1620 MB from https://huggingface.co (once; lines are written "
       "when it is in)\n"
       "  speaker split not built in: lines are not split by speaker\n"
       "  MCP           http://127.0.0.1:8730/mcp\n"
       "  capture       recording (microphone: default, system audio: on)\n"},
      {"everything in place",
       [](StartupFacts& f) {
         f.model_status = {ModelState::Ready, {}};
         f.speaker_split_built_in = true;
         f.mic_device = "USB Headset";
         f.system_audio = false;
       },
       "  speech model  large-v3-turbo\n"
       "  speaker split built in\n"
       "  MCP           http://127.0.0.1:8730/mcp\n"
       "  capture       recording (microphone: USB Headset, system audio: off)\n"},
      {"nothing works",
       [](StartupFacts& f) {
         f.model_status = {ModelState::Failed, "large-v3-turbo could not be downloaded: no network"};
         f.mcp_failure = "Address already in use";
         f.capture_failure = "no default input device";
       },
       "  speech model  large-v3-turbo could not be downloaded: no network\n"
       "  speaker split not built in: lines are not split by speaker\n"
       "  MCP           not serving on port 8730: Address already in use\n"
       "  capture       not recording: no default input device (trying again as soon as a device appears)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupFacts f = first_start();
    c.change(f);
    EXPECT_EQ(format_startup_summary(f), head + c.rest + "Stop with Ctrl-C.\n");
  }
  StartupFacts full = first_start();
  full.transcripts_problem = "No space left on device (os error 28)";
  EXPECT_NE(format_startup_summary(full).find("  transcripts   /home/ann/Documents/Quorvel cannot be written: No space "
                                              "left on device (os error 28) (lines are kept until it can)\n"),
            std::string::npos);
}

TEST(StartupSummary, PrintedOnceWhenTheEndpointAndTheDevicesHaveReported) {
  std::vector<std::string> printed;
  StartupSummary summary([&](const std::string& text) { printed.push_back(text); });
  summary.known(first_start());
  auto control = std::make_shared<TranscriberControl>("auto", Model{}, "/m");
  Model model;
  model.name = "small";
  model.size_mb = 466;
  summary.model(model, control);
  // The model's own failure event and other events say nothing of the devices.
  summary.event("status:changed", R"({"error":"small could not be downloaded: no network"})");
  summary.event("capture:changed", R"({"recording":true})");
  summary.mcp(8731, std::nullopt);
  EXPECT_TRUE(printed.empty());
  control->set_model_status({ModelState::Loading, {}});
  summary.event("status:changed", R"({"recording":false,"error":"Device busy"})");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find("  speech model  small, loading\n"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find("  MCP           http://127.0.0.1:8731/mcp\n"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find("  capture       not recording: Device busy"), std::string::npos) << printed[0];
  // Later changes are for the log, not for a second summary.
  summary.event("status:changed", R"({"recording":true})");
  summary.mcp(8731, std::nullopt);
  EXPECT_EQ(printed.size(), 1u);
}

// Binds 127.0.0.1 on any free port and keeps it while the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The real program, started as a new user would, until its summary is out; then Ctrl-C's signal.
// (How it ends on that signal is the signal handling's to test.)
struct FirstStart {
  std::string err;
  bool ended = false;
  bool telemetry_folder = false;
};

FirstStart start_once(const fs::path& home, std::uint16_t port, const std::vector<std::string>& env) {
  const fs::path data = home / ".local/share/com.orbelmistra.quorvel";
  fs::create_directories(data);
  Config config = default_config();
  config.mcp_port = port;
  EXPECT_TRUE(save_config(config, data));
  std::vector<std::string> all = {"HOME=" + home.string(), "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:", "QUORVEL_HF_ENDPOINT=http://127.0.0.1:9",
                                  "QUORVEL_AUDIO_OPEN_TIMEOUT_MS=500", "DISPLAY=", "WAYLAND_DISPLAY="};
  all.insert(all.end(), env.begin(), env.end());
  const fs::path log = home / "stderr.txt";
  auto child = test::ChildProcess::spawn({(test::build_dir() / "quorvel").string()}, all, log);
  FirstStart out;
  if (!child) return out;
  for (int i = 0; i < 400 && out.err.find("Stop with Ctrl-C.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    out.err = read_file(log).value_or("");
  }
  ::kill(child->pid(), SIGINT);
  out.ended = child->wait(20s);
  out.err = read_file(log).value_or("");
  out.telemetry_folder = fs::exists(home / ".cache" / "Microsoft");
  return out;
}

TEST(StartupSummary, FirstStartTellsWhatRunsAndWhatFailed) {
  test::TempDir dir;
  // A new user whose machine cannot reach the model hub and whose MCP port is taken, with every
  // log line turned off: the summary still comes, and says both.
  const fs::path silence = dir.path() / "silence.wav";
  {
    std::string wav = "RIFF";
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = 16000 * 2 * 30;
    u32(36 + bytes);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav += "data";
    u32(bytes);
    wav.append(bytes, '\0');
    ASSERT_TRUE(write_file_atomic(silence, wav));
  }
  TakenPort taken;
  auto quiet = start_once(dir.path() / "a", taken.port(),
                          {"QUORVEL_LOG=off", "QUORVEL_AUDIO_MIC_FILE=" + silence.string()});
  EXPECT_TRUE(quiet.ended) << quiet.err;
  EXPECT_NE(quiet.err.find("running without a window\nQuorvel "), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("  transcripts   " + (dir.path() / "a/Documents/Quorvel").string() + "\n"), std::string::npos)
      << quiet.err;
  EXPECT_NE(quiet.err.find("  speech model  large-v3-turbo could not be downloaded: "), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find(fmt::format("  MCP           not serving on port {}: ", taken.port())), std::string::npos)
      << quiet.err;
  EXPECT_NE(quiet.err.find("  capture       recording (microphone: default, system audio: on)\n"), std::string::npos)
      << quiet.err;
  EXPECT_EQ(quiet.err.find("quorvel_lib"), std::string::npos) << "the log was turned off: " << quiet.err;
  EXPECT_FALSE(quiet.telemetry_folder) << "ONNX Runtime wrote under ~/.cache/Microsoft";

  // No sound server at all, and the default log filter: the failures come as error lines too. Port 0
  // takes any free port, and the summary names the one bound.
  auto deaf = start_once(dir.path() / "b", 0, {"PULSE_SERVER=unix:/nonexistent/quorvel-test"});
  EXPECT_TRUE(deaf.ended) << deaf.err;
  EXPECT_NE(deaf.err.find("  capture       not recording: cannot connect to the sound server"), std::string::npos)
      << deaf.err;
  EXPECT_NE(deaf.err.find("error   quorvel_lib::capture: capture could not start: cannot connect to the sound server"),
            std::string::npos)
      << deaf.err;
  EXPECT_NE(deaf.err.find("error   quorvel_lib::transcriber::pipeline: model download failed: "), std::string::npos)
      << deaf.err;
  std::smatch bound;
  ASSERT_TRUE(std::regex_search(deaf.err, bound, std::regex("  MCP           http://127\\.0\\.0\\.1:([0-9]+)/mcp\n")))
      << deaf.err;
  EXPECT_NE(std::stoi(bound[1]), 0) << deaf.err;
}

}  // namespace
}  // namespace quorvel
