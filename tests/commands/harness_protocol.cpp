#include "commands/harness_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/desktop.h"
#include "common/child_process.h"

namespace quorvel::test {

using json::Json;

LineWriter stdout_line_writer() {
  auto mutex = std::make_shared<std::mutex>();
  return [mutex](const std::string& line) {
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

std::shared_ptr<ManualClock> harness_clock() {
  const char* text = std::getenv("QUORVEL_HARNESS_CLOCK");
  if (text == nullptr || *text == '\0') return nullptr;
  char* end = nullptr;
  const long long start = std::strtoll(text, &end, 10);
  const long offset = *end == ',' ? std::strtol(end + 1, nullptr, 10) : 0;
  return std::make_shared<ManualClock>(SysTime{std::chrono::seconds(start)}, static_cast<std::int32_t>(offset));
}

void run_desktop_with_stdin_session(std::shared_ptr<platform::HeadlessShell> shell, LineWriter write,
                                    DesktopOptions options) {
  // Lives until the process ends: the program's threads keep asking it for the time.
  static std::shared_ptr<ManualClock> manual = harness_clock();
  if (manual) options.clock = manual.get();
  auto session = std::make_shared<HarnessSession>(shell, std::move(write), manual.get());
  std::thread([shell, session] {
    std::string line;
    while (std::getline(std::cin, line)) session->handle_line(line);
    session->wait_idle();
    shell->exit(0);
  }).detach();
  int status = run_desktop(shell, std::move(options));
  std::fflush(stdout);
  std::_Exit(status);
}

std::filesystem::path child_program(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--child-program") return argv[i + 1];
  }
  auto self = current_executable();
  if (!self) return {};
  auto sibling = self->parent_path() / "quorvel";
  std::error_code ec;
  return std::filesystem::is_regular_file(sibling, ec) ? sibling : std::filesystem::path();
}

std::string event_line(std::string_view name, const std::string& payload) {
  return fmt::format(R"({{"event":{},"payload":{}}})", Json(std::string(name)).dump(), payload);
}

Result<platform::HeadlessOptions> harness_shell_options(LineWriter write) {
  platform::HeadlessOptions options;
  options.on_event = [write](std::string_view name, const std::string& payload) {
    write(event_line(name, payload));
  };
  // Progress channels' messages go out as they are ({"type":"channel",…}).
  options.on_message = [write](const std::string& message) { write(message); };
  options.on_action = [write](std::string_view action, const std::string& target) {
    write(json::compact(Json{{"shell", std::string(action)}, {"target", target}}));
  };
  if (const char* answers = std::getenv("QUORVEL_DIALOG_ANSWERS"); answers && *answers) {
    auto parsed = platform::parse_dialog_answers(answers);
    if (!parsed) return fail(parsed.error().context("QUORVEL_DIALOG_ANSWERS"));
    options.dialog_answers = std::move(*parsed);
  }
  return options;
}

HarnessSession::HarnessSession(std::shared_ptr<platform::HeadlessShell> shell, LineWriter write, ManualClock* clock)
    : shell_(std::move(shell)), write_(std::move(write)), clock_(clock) {}

void HarnessSession::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) {
    write_(json::compact(Json{{"error", parsed ? "a line must hold one JSON object" : parsed.error().what()}}));
    return;
  }
  const Json& message = *parsed;
  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  if (message.contains("cmd") && message["cmd"].is_string()) {
    call(id, message);
  } else if (message.contains("emit") && message["emit"].is_string()) {
    // A stand-in for a backend part that sends this event.
    auto sent = shell_->emit(message["emit"].get<std::string>(), message.value("payload", Json(nullptr)));
    if (!id.is_null()) {
      write_(json::compact(sent ? Json{{"id", id}, {"ok", nullptr}} : Json{{"id", id}, {"err", sent.error().what()}}));
    }
  } else if (message.contains("window") && message["window"] == "close") {
    const std::string label = message.value("label", std::string("main"));
    shell_->post([this, id, label] {
      const bool open = shell_->request_close(label);
      auto window = shell_->window(label);
      write_(json::compact(
          Json{{"id", id}, {"ok", {{"open", open}, {"visible", window != nullptr && window->visible()}}}}));
    });
  } else if (message.contains("advance_s") && message["advance_s"].is_number_unsigned()) {
    if (clock_ != nullptr) clock_->advance(std::chrono::seconds(message["advance_s"].get<std::uint64_t>()));
    if (!id.is_null()) {
      write_(json::compact(clock_ != nullptr ? Json{{"id", id}, {"ok", nullptr}}
                                             : Json{{"id", id}, {"err", "QUORVEL_HARNESS_CLOCK is not set"}}));
    }
  } else if (message.contains("shell_event") && message["shell_event"].is_string()) {
    shell_->trigger_shell_event(message["shell_event"].get<std::string>(), message.value("payload", Json(nullptr)));
  } else {
    write_(json::compact(Json{{"error", "a line needs \"cmd\", \"emit\", \"window\", \"advance_s\" or \"shell_event\""}}));
  }
}

void HarnessSession::call(const Json& id, const Json& message) {
  platform::Invocation invocation;
  invocation.command = message["cmd"].get<std::string>();
  if (message.contains("bytes")) {
    invocation.payload = platform::RawBytes{message["bytes"].is_string() ? message["bytes"].get<std::string>() : ""};
  } else {
    invocation.payload = message.value("args", Json::object());
  }
  {
    std::lock_guard lock(mutex_);
    ++open_calls_;
  }
  invocation.responder = platform::Responder([this, id](bool ok, std::string text) {
    const std::string key = ok ? "ok" : "err";
    const std::string value = ok ? text : Json(text).dump();
    write_(fmt::format(R"({{"id":{},"{}":{}}})", id.dump(), key, value));
    {
      std::lock_guard lock(mutex_);
      --open_calls_;
    }
    idle_.notify_all();
  });
  shell_->invoke_from_page(std::move(invocation));
}

void HarnessSession::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return open_calls_ == 0; });
}

}  // namespace quorvel::test
