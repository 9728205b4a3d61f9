// build/quorvel-harness: the real desktop start-up on the headless shell, driven by JSON lines on
// standard input; answers, events and shell actions leave as JSON lines on standard output.
// docs/harness.md describes the protocol and the command line.

#include <cstdio>

#include "commands/harness_protocol.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  test::LineWriter write = test::stdout_line_writer();
  auto options = test::harness_shell_options(write);
  if (!options) {
    std::fprintf(stderr, "quorvel-harness: %s\n", options.error().what().c_str());
    return 2;
  }
  DesktopOptions desktop;
  desktop.child_program = test::child_program(argc, argv);
  // At the end of standard input the calls still open are answered, then the exit work runs.
  test::run_desktop_with_stdin_session(std::make_shared<platform::HeadlessShell>(std::move(*options)), write,
                                       std::move(desktop));
}
