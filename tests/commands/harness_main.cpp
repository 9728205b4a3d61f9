// build/quorvel-harness: the real desktop start-up on the headless shell, driven by JSON lines on
// standard input; answers, events and shell actions leave as JSON lines on standard output.
// docs/harness.md describes the protocol.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/desktop.h"
#include "commands/harness_protocol.h"

int main() {
  using namespace quorvel;
  std::mutex out_mutex;
  test::LineWriter write = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto options = test::harness_shell_options(write);
  if (!options) {
    std::fprintf(stderr, "quorvel-harness: %s\n", options.error().what().c_str());
    return 2;
  }
  auto shell = std::make_shared<platform::HeadlessShell>(std::move(*options));
  auto session = std::make_shared<test::HarnessSession>(shell, write);
  std::thread([shell, session] {
    std::string line;
    while (std::getline(std::cin, line)) session->handle_line(line);
    // The page has gone: answer what is still open, then end like the tray's quit item.
    session->wait_idle();
    shell->exit(0);
  }).detach();
  int status = run_desktop(shell);
  std::fflush(stdout);
  // Background threads are detached; end at once, as the program does.
  std::_Exit(status);
}
