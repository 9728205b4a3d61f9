// Notifications through a real private session bus to a recording notification server: the texts
// arrive, bodies are escaped for a server that reads markup and left as written for one that does
// not, and a missing server is reported without blocking the caller.

#include <gtest/gtest.h>

#include <poll.h>

#include <future>

#include "common/child_process.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/notifier.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// One line from a child's standard output, or empty after `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

class NotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = ChildProcess::spawn("/usr/bin/dbus-daemon",
                                   {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                    "--address=unix:dir=" + tmp_.path().string()});
    ASSERT_TRUE(bus) << bus.error().what();
    bus_.emplace(std::move(*bus));
    bus_out_ = UniqueFd(bus_->take_stdout());
    const std::string address = read_line(bus_out_.get(), std::chrono::seconds(10));
    ASSERT_FALSE(address.empty());
    env_.set("DBUS_SESSION_BUS_ADDRESS", address);
  }

  void start_server(bool markup) {
    std::vector<std::string> args = {(test::source_dir() / "tests/desktop/fake_notifications.py").string(),
                                     record_.string()};
    if (!markup) args.push_back("--no-markup");
    auto server = ChildProcess::spawn("/usr/bin/python3", args);
    ASSERT_TRUE(server) << server.error().what();
    server_.emplace(std::move(*server));
    server_out_ = UniqueFd(server_->take_stdout());
    ASSERT_EQ(read_line(server_out_.get(), std::chrono::seconds(20)), "ready");
  }

  // Posts and waits until the server has it, or the failure.
  std::string post(Notifier& notifier, std::string title, std::string body) {
    auto failed = std::make_shared<std::promise<std::string>>();
    auto failure = failed->get_future();
    const std::size_t before = records().size();
    notifier.notify(std::move(title), std::move(body), [failed](const Error& e) { failed->set_value(e.what()); });
    for (int i = 0; i < 200; ++i) {
      if (records().size() > before) return "";
      if (failure.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return failure.get();
    }
    return "timed out";
  }

  std::vector<json::Json> records() {
    std::vector<json::Json> out;
    auto text = read_file(record_);
    if (!text) return out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(*json::parse_strict(text->substr(start, nl - start)));
    }
    return out;
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  fs::path record_ = tmp_.path() / "notifications.jsonl";
  std::optional<ChildProcess> bus_;
  UniqueFd bus_out_;
  std::optional<ChildProcess> server_;
  UniqueFd server_out_;
};

TEST_F(NotificationBus, EscapesBodiesForServersThatReadMarkup) {
  start_server(true);
  auto notifier = session_bus_notifier("Quorvel", "com.orbelmistra.quorvel");
  EXPECT_EQ(post(*notifier, "Not recording", "<b>Board & \"Budget\"</b> is marked never-record"), "");
  auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["app"], "Quorvel");
  EXPECT_EQ(got[0]["summary"], "Not recording");
  EXPECT_EQ(got[0]["body"], "&lt;b&gt;Board &amp; &quot;Budget&quot;&lt;/b&gt; is marked never-record");
  EXPECT_EQ(got[0]["hints"]["desktop-entry"], "com.orbelmistra.quorvel");
  EXPECT_EQ(got[0]["actions"], json::Json::array());
}

TEST_F(NotificationBus, LeavesBodiesAsWrittenForServersWithoutMarkup) {
  start_server(false);
  auto notifier = session_bus_notifier("Quorvel", "com.orbelmistra.quorvel");
  EXPECT_EQ(post(*notifier, "Not recording", "<b>Board & Budget</b>"), "");
  auto got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"], "<b>Board & Budget</b>");
}

TEST_F(NotificationBus, ReportsAMissingServerWithoutBlockingTheCaller) {
  auto notifier = session_bus_notifier("Quorvel", "com.orbelmistra.quorvel");
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = post(*notifier, "Recording paused", "body");
  EXPECT_NE(failure.find("ServiceUnknown"), std::string::npos) << failure;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A server that comes later is found by the next notification.
  start_server(true);
  EXPECT_EQ(post(*notifier, "Recording resumed", "body"), "");
}

}  // namespace
}  // namespace quorvel::platform
