// build/quorvel-harness: the real desktop start-up on the headless shell, driven by JSON lines on
// standard input; answers, events and shell actions leave as JSON lines on standard output.
// docs/harness.md describes the protocol and the command line.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "commands/harness_protocol.h"
#include "common/child_process.h"

namespace {

// The program the speed test and the trial loads start: the harness cannot serve as that child
// itself, so it names `--child-program <path>`, else the program built beside it.
std::filesystem::path child_program(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--child-program") return argv[i + 1];
  }
  auto self = quorvel::current_executable();
  if (!self) return {};
  auto sibling = self->parent_path() / "quorvel";
  std::error_code ec;
  return std::filesystem::is_regular_file(sibling, ec) ? sibling : std::filesystem::path();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  test::LineWriter write = test::stdout_line_writer();
  auto options = test::harness_shell_options(write);
  if (!options) {
    std::fprintf(stderr, "quorvel-harness: %s\n", options.error().what().c_str());
    return 2;
  }
  DesktopOptions desktop;
  desktop.child_program = child_program(argc, argv);
  // At the end of standard input the calls still open are answered, then the exit work runs.
  test::run_desktop_with_stdin_session(std::make_shared<platform::HeadlessShell>(std::move(*options)), write,
                                       std::move(desktop));
}
