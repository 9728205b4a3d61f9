// The desktop start-up and setup step in this process, on the headless shell: what exists once the
// loop is ready, what the setup step connects, and what the quit path still writes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_state.h"
#include "app/desktop.h"
#include "app/setup.h"
#include "common/files.h"
#include "common/log.h"
#include "platform/headless_shell.h"
#include "support/desktop_fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcriber/onnx_env.h"
#include "../capture/pulse_server.h"

namespace quorvel {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", tmp_.path().string())
        .set("XDG_DATA_HOME", std::nullopt)
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("PULSE_SERVER", "unix:/nonexistent/quorvel-test")
        .set("QUORVEL_AUDIO_OPEN_TIMEOUT_MS", "300")
        .set("QUORVEL_HF_ENDPOINT", "http://127.0.0.1:9");
    data_ = tmp_.path() / ".local/share/com.orbelmistra.quorvel";
    // ONNX Runtime keeps a thread of its own from its first use until the process ends.
    (void)onnx_env();
  }

  // Runs the program until `body` is done with it, then quits the way the tray does. Every thread
  // the program started has ended once it returned and the shell is gone.
  int run(const std::function<void(std::shared_ptr<AppState>)>& body) {
    const std::size_t threads_before = settled_thread_count();
    const std::string names_before = thread_names();
    platform::HeadlessOptions options;
    options.on_event = [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(name), payload);
    };
    options.on_action = [this](std::string_view action, const std::string& target) {
      std::lock_guard lock(events_mutex_);
      actions_.push_back(fmt::format("{} {}", action, target));
    };
    shell_ = std::make_shared<platform::HeadlessShell>(std::move(options));
    DesktopPlatform pieces;
    pieces.tray = tray_;
    pieces.shortcuts = shortcuts_;
    pieces.notifier = notifier_;
    pieces.startup = startup_;
    pieces.register_scheme = [this](std::string_view scheme) -> Result<void> {
      std::lock_guard lock(events_mutex_);
      actions_.push_back(fmt::format("register {}", scheme));
      return {};
    };
    pieces.window_state_file = data_ / "window-state.json";
    DesktopOptions desktop;
    desktop.services = std::make_shared<DesktopServices>(std::move(pieces));
    auto status = std::async(std::launch::async, [&] { return run_desktop(shell_, desktop); });
    // The setup step has run once a posted task comes back.
    std::promise<void> ready;
    shell_->post([&] { ready.set_value(); });
    if (ready.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the event loop never ran";
    }
    auto state = shell_->try_state<AppState>();
    if (state) body(state);
    shell_->exit(0);
    int code = status.get();
    // The program has returned: its transcriber's thread, which holds the control record while it
    // runs, has been joined, and nothing else keeps the state once the shell is gone.
    std::weak_ptr<AppState> weak_state = state;
    std::weak_ptr<TranscriberControl> control = state ? state->transcriber.get() : nullptr;
    state.reset();
    shell_.reset();
    EXPECT_TRUE(weak_state.expired()) << "the program's state outlived its shell";
    EXPECT_TRUE(control.expired()) << "the transcriber's record outlived the program";
    // A thread just joined may still be on its way out of the kernel's list for a moment.
    for (int i = 0; i < 500 && thread_count() > threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before) << "threads still running after the quit: " << thread_names()
                                              << "before the start: " << names_before;
    return code;
  }
  static std::string thread_names() {
    std::string names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      names += read_file(task.path() / "comm").value_or("?\n");
    }
    return names;
  }
  // The count once threads of an earlier test have left the kernel's list.
  static std::size_t settled_thread_count() {
    std::size_t count = thread_count();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = thread_count();
      if (now == count) break;
      count = now;
    }
    return count;
  }
  static std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  fs::path data_;
  std::shared_ptr<test::MemoryTray> tray_ = std::make_shared<test::MemoryTray>();
  std::shared_ptr<test::FakeShortcuts> shortcuts_ = std::make_shared<test::FakeShortcuts>();
  std::shared_ptr<test::RecordingNotifier> notifier_ = std::make_shared<test::RecordingNotifier>();
  std::shared_ptr<test::FakeStartupTask> startup_ = std::make_shared<test::FakeStartupTask>();
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> actions_;
};

TEST_F(Desktop, StartsUpConnectsTheShellAndHidesOnClose) {
  fs::create_directories(data_);
  agents::Probes probes{"22.11.0", true, {}};
  for (const auto& a : agents::known_agents()) probes.agents.push_back({std::string(a.id), "1.0.0", std::nullopt});
  ASSERT_TRUE(write_file_atomic(data_ / "agents-catalog.json", json::compact(agents::to_json(probes))));
  Config config = default_config();
  config.skipped_events = {"ics:b", "ics:a", "ics:b"};
  config.appearance = Appearance::Dark;
  ASSERT_TRUE(save_config(config, data_));
  const int status = run([&](std::shared_ptr<AppState> state) {
    EXPECT_EQ(state->data_dir, data_);
    EXPECT_EQ(state->store->storage_location(), tmp_.path() / "Documents/Quorvel");
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "Documents/Quorvel"));
    EXPECT_TRUE(fs::exists(data_ / "usage.json"));
    EXPECT_EQ(state->config_copy().appearance, Appearance::Dark);
    EXPECT_EQ(state->capture->skipped_event_ids(), (std::vector<std::string>{"ics:a", "ics:b"}));
    EXPECT_FALSE(state->recording.get());
    // The file's catalogue is there at once, before any probe.
    auto cached = state->agents->catalog().snapshot();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->first.node_version, "22.11.0");
    EXPECT_EQ(cached->first.entries.size(), agents::known_agents().size());
    EXPECT_EQ(shell_->plugins(),
              (std::vector<std::string>{"deep-link", "opener", "clipboard-manager", "dialog", "notification", "process",
                                        "window-state", "global-shortcut", "autostart", "updater"}));
    // An opened link reaches the link handler, which pauses capture and says so.
    shell_->trigger_shell_event("deep-link://new-url", Json::array({"quorvel://pause?minutes=5", 3}));
    std::promise<void> handled;
    shell_->post([&] { handled.set_value(); });
    handled.get_future().get();
    auto suspended = state->capture->snapshot().suspended;
    ASSERT_TRUE(suspended);
    EXPECT_EQ(suspended->kind, capture::Suspension::Kind::Manual);
    EXPECT_EQ(notifier_->take(),
              (std::vector<std::string>{"Recording paused | An quorvel:// link paused recording. The microphone is off."}));
    // The window hides on a close request, and stays.
    std::promise<bool> closed;
    shell_->post([&] { closed.set_value(shell_->request_close("main")); });
    EXPECT_TRUE(closed.get_future().get());
    EXPECT_FALSE(shell_->window("main")->visible());
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shortcuts_->registered(), "Control+Alt+Shift+KeyM");
  EXPECT_EQ(actions_, (std::vector<std::string>{"theme dark", "register quorvel"}));
  // Start at login is on by default: the autostart entry is asked for.
  EXPECT_EQ(startup_->take(), (std::vector<std::string>{"request_enable"}));
  // The tray was installed; the link's pause put "Resume recording" first.
  EXPECT_EQ(tray_->shown(), (std::vector<std::string>{"Resume recording", "Start a meeting", "-", "Show window", "-",
                                                      "Quit"}));
  EXPECT_EQ(read_file(data_ / "window-state.json").value_or(""),
            R"({"main":{"x":0,"y":0,"width":1100,"height":720,"maximized":false}})" "\n");
}

TEST_F(Desktop, QuittingWritesLinesHeldForAPull) {
  const int status = run([&](std::shared_ptr<AppState> state) {
    state->store->hold_writes();
    auto t = parse_rfc3339("2025-03-01T10:00:00+01:00").value();
    ASSERT_TRUE(state->store->append_line(t, 1000, "held during the pull", std::nullopt));
    EXPECT_FALSE(fs::exists(tmp_.path() / "Documents/Quorvel/2025-03-01.jsonl"));
  });
  EXPECT_EQ(status, 0);
  auto day = read_file(tmp_.path() / "Documents/Quorvel/2025-03-01.jsonl");
  ASSERT_TRUE(day);
  EXPECT_NE(day->find("held during the pull"), std::string::npos);
}

TEST_F(Desktop, WithoutATrayHostClosingTheWindowQuitsAfterWritingWhatIsHeld) {
  tray_->host = false;
  test::LogCapture logs("warn");
  const int status = run([&](std::shared_ptr<AppState> state) {
    state->store->hold_writes();
    auto t = parse_rfc3339("2025-03-01T10:00:00+01:00").value();
    ASSERT_TRUE(state->store->append_line(t, 1000, "held when the window closed", std::nullopt));
    std::promise<bool> closed;
    shell_->post([&] { closed.set_value(shell_->request_close("main")); });
    // The close request itself leaves the window: the program's own end takes it down.
    EXPECT_TRUE(closed.get_future().get());
    for (int i = 0; i < 500 && shell_->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(shell_->running()) << "the program went on after its window closed";
  });
  EXPECT_EQ(status, 0);
  const std::string text = logs.text();
  EXPECT_EQ(test::LogCapture::count(text, "no tray host"), 1) << text;
  EXPECT_NE(read_file(tmp_.path() / "Documents/Quorvel/2025-03-01.jsonl").value_or("").find("held when the window closed"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "window-state.json"));
}

TEST_F(Desktop, ListsTheSoundServersMicrophonesAndNoMonitor) {
  std::string why_not;
  // Two microphones and the speakers, whose monitor is no microphone.
  auto server = test::PulseServer::start(
      "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
      "load-module module-null-source source_name=headset description=Headset\n"
      "load-module module-null-source source_name=usb description=\"USB microphone\"\n"
      "set-default-source headset\n",
      &why_not);
  if (!server) GTEST_SKIP() << "no private PulseAudio daemon: " << why_not;
  env_.set("PULSE_SERVER", server->address()).set("QUORVEL_AUDIO_OPEN_TIMEOUT_MS", "5000");
  Json listed;
  const int status = run([&](std::shared_ptr<AppState>) {
    std::promise<std::pair<bool, std::string>> answer;
    platform::Invocation call{"list_mic_devices", Json::object(), platform::Responder([&](bool ok, std::string text) {
                                answer.set_value({ok, std::move(text)});
                              })};
    shell_->invoke_from_page(std::move(call));
    auto [ok, text] = answer.get_future().get();
    ASSERT_TRUE(ok) << text;
    listed = json::parse_strict(text).value_or(Json());
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listed, Json::array({"default", "Headset", "USB microphone"}));
}

TEST(GitListener, HandsThePassToUsageBeforeSendingIt) {
  struct Sink final : EventSink {
    Result<void> emit(std::string_view name, const Json& payload) override {
      order->push_back(fmt::format("emit {} {}", name, json::compact(payload)));
      return fail("window gone");
    }
    std::vector<std::string>* order;
  };
  struct Usage final : usage::Usage {
    void record_git_events(const Json& pass) override { order->push_back("usage " + json::compact(pass)); }
    std::vector<std::string>* order;
  };
  std::vector<std::string> order;
  Sink sink;
  sink.order = &order;
  Usage usage;
  usage.order = &order;
  log::install_with(log::Filter::parse("", log::Level::Warn), log::Style::Never);
  testing::internal::CaptureStderr();
  emit_git_changed(sink, &usage, Json{{"kind", "pushed"}});
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<std::string>{R"(usage {"kind":"pushed"})", R"(emit git:changed {"kind":"pushed"})"}));
  EXPECT_NE(logged.find("could not emit git:changed: window gone"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quorvel
