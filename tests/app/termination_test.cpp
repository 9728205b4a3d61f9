// Termination requests: the first one asks the event loop to end; one that finds no loop, and a
// second one, end the process at once, after the lines held for a pull are written.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/termination.h"
#include "common/files.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Loop { NotYetAsked, Gone, AskedBefore };

// In the child of a death test: a store holding a line for a pull, then `signals` as given.
[[noreturn]] void hold_a_line_and_signal(const fs::path& folder, Loop loop) {
  Store store(folder);
  store.hold_writes();
  (void)store.append_line(parse_rfc3339("2025-03-01T10:00:00+01:00").value(), 1000, "held", std::nullopt);
  auto signals = TerminationSignals::start();
  if (!signals) std::exit(2);
  const fs::path asked = folder / "asked";
  if (loop == Loop::Gone) (*signals)->on_quit_request([] { return false; });
  if (loop == Loop::AskedBefore) {
    (*signals)->on_quit_request([asked] {
      std::ofstream(asked) << "yes";
      return true;
    });
  }
  ::kill(::getpid(), SIGTERM);
  if (loop == Loop::AskedBefore) {
    for (int i = 0; i < 1000 && !fs::exists(asked); ++i) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGINT);
  }
  std::this_thread::sleep_for(20s);
  std::exit(3);
}

TEST(TerminationSignals, ARequestWithoutALoopToEndWritesHeldLinesAndEnds) {
  // The child is a fork: it writes into the scratch folder this process made.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    Loop loop;
    int status;
  };
  const Case cases[] = {
      {"during start-up", Loop::NotYetAsked, 128 + SIGTERM},
      {"after the loop ended", Loop::Gone, 128 + SIGTERM},
      {"a second request", Loop::AskedBefore, 128 + SIGINT},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path folder = tmp.path() / "t";
    EXPECT_EXIT(hold_a_line_and_signal(folder, c.loop), testing::ExitedWithCode(c.status), "") << c.name;
    EXPECT_NE(read_file(folder / "2025-03-01.jsonl").value_or("").find("\"held\""), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
