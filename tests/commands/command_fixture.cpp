#include "commands/command_fixture.h"

#include <future>

#include "common/files.h"
#include "support/test_context.h"

namespace quorvel::test {

void CommandFixture::SetUp() {
  env_.set("TZ", "XST-2");
  env_.set("HOME", tmp_.path().string());
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  tzset();
  data_dir_ = tmp_.path() / "data";
  transcripts_ = tmp_.path() / "transcripts";
  std::filesystem::create_directories(data_dir_);
  std::filesystem::create_directories(transcripts_);

  platform::HeadlessOptions options;
  options.on_event = [this](std::string_view name, const std::string& payload) {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::string(name), *json::parse_strict(payload));
  };
  shell_ = std::make_shared<platform::HeadlessShell>(std::move(options));
  ASSERT_TRUE(shell_->build(test_context("1.0.0")));

  usage_ = std::make_shared<FakeUsage>(effects_, true);
  calendar_ = std::make_shared<calendar::CalendarEngine>(data_dir_);
  google_ = std::make_shared<calendar::test::ScriptedProvider>(calendar::ProviderKind::Google);
  calendar_->add_provider(google_);
  state_ = std::make_shared<AppState>();
  state_->data_dir = data_dir_;
  state_->store = std::make_shared<Store>(transcripts_);
  state_->config = default_config();
  state_->capture = std::make_shared<capture::CaptureController>();
  state_->calendar = calendar_;
  state_->git_sync = std::make_shared<FakeGitSync>(effects_, state_->store);
  state_->usage = usage_;
  state_->painted = std::make_shared<capture::PaintSignal>();
  AgentManager::Links agent_links;
  agent_links.events = shell_;
  agent_links.data_dir = [dir = data_dir_]() -> Result<std::filesystem::path> { return dir; };
  // No test probes the machine unless it says so.
  agent_links.catalog.probe = [] { return agents::Probes{}; };
  state_->agents = std::make_shared<AgentManager>(std::move(agent_links));
  DesktopPlatform desktop;
  desktop.tray = tray_;
  desktop.shortcuts = shortcuts_;
  desktop.notifier = notifier_;
  state_->desktop = std::make_shared<FakeDesktop>(effects_, std::move(desktop));
  capture::CaptureCommandLinks links;
  links.controller = state_->capture;
  links.calendar = capture::no_calendar();
  links.read_plan_settings = [state = state_.get()] { return capture::plan_settings(state->config_copy()); };
  links.events = shell_;
  links.count_pause = [u = usage_] { u->bump_counter("pauses"); };
  state_->capture_commands = std::make_shared<capture::CaptureCommands>(std::move(links));
  shell_->manage(state_);
  state_->desktop->attach(shell_, state_);

  dispatch_ = commands::build_dispatch();
  shell_->set_invoke_handler([this](platform::Invocation& c) { return dispatch_.invoke(shell_, c); });
  loop_ = std::thread([this] { shell_->run(nullptr); });
  // The window exists once the loop runs its first task.
  std::promise<void> running;
  shell_->post([&] { running.set_value(); });
  running.get_future().wait();
}

void CommandFixture::TearDown() {
  shell_->exit(0);
  loop_.join();
  tzset();
}

Answer CommandFixture::call(const std::string& cmd, json::Json args) {
  auto future = call_async(cmd, std::move(args));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << cmd;
    return {};
  }
  return future.get();
}

std::future<Answer> CommandFixture::call_async(const std::string& cmd, json::Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // As the page sends them: through JSON text.
  args = *json::parse_strict(json::compact(args));
  platform::Invocation invocation{cmd, std::move(args), platform::Responder([promise](bool ok, std::string text) {
                                    Answer a;
                                    a.ok = ok;
                                    if (ok) {
                                      a.value = *json::parse_strict(text);
                                    } else {
                                      a.error = std::move(text);
                                    }
                                    promise->set_value(std::move(a));
                                  })};
  shell_->invoke_from_page(std::move(invocation));
  return future;
}

std::vector<std::pair<std::string, json::Json>> CommandFixture::take_events() {
  std::lock_guard lock(events_mutex_);
  return std::exchange(events_, {});
}

void CommandFixture::line(std::string_view t, std::string_view text) {
  auto time = parse_rfc3339(t);
  ASSERT_TRUE(time) << t;
  ASSERT_TRUE(state_->store->append_line(*time, 1500, std::string(text), std::nullopt));
}

json::Json CommandFixture::saved_config() const {
  auto text = read_file(data_dir_ / "config.json");
  if (!text) return nullptr;
  return *json::parse_strict(*text);
}

}  // namespace quorvel::test
