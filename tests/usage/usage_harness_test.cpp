// The built program through the harness, on a clock the test moves, against a fake usage endpoint
// that records every request: launch, a state change held for a minute, the day's end at
// midnight, span events, batches of 50, the back-off after a failure and the exit flush within its
// limit; with consent off nothing leaves. No planted title, note, path or transcript word may
// appear in any body.

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/harness_client.h"
#include "common/files.h"
#include "settings/config.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-03-01 23:57:30 at two hours east of Greenwich, the harness's zone.
constexpr std::int64_t kStart = 1'740'866'250;

class UsageHarness : public ::testing::Test {
 protected:
  UsageHarness() {
    server_.route("POST", "/api/usage", [this](const FakeRequest&) {
      FakeResponse r{failing_ ? 503 : 200};
      r.delay = delay_;
      return r;
    });
    write(transcripts() / "2025-03-01.jsonl",
          R"({"t":"2025-03-01T09:00:00+02:00","d":2000,"text":"PLANTEDWORD good morning"})" "\n"
          R"({"t":"2025-03-01T09:30:00+02:00","d":2000,"text":"Thanks, bye"})" "\n");
    // The agent catalogue the minute loop needs before it builds a snapshot.
    write(data_dir() / "agents-catalog.json", R"({"entries":[]})");
  }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, text));
  }
  fs::path data_dir() const { return tmp_.path() / ".local/share/com.orbelmistra.quorvel"; }
  fs::path transcripts() const { return tmp_.path() / "Documents/Quorvel"; }

  HarnessProcess::Env env() const {
    return {{"QUORVEL_USAGE_BASE_URL", server_.url("/api")},
            {"QUORVEL_USAGE_TOKEN", "install-one.install-two"},
            {"QUORVEL_HARNESS_CLOCK", fmt::format("{},7200", kStart)},
            {"QUORVEL_LOG", "info,quorvel_lib::usage::engine=debug"}};
  }

  // Every event the endpoint received, in order.
  std::vector<Json> received() const {
    std::vector<Json> events;
    for (const auto& r : server_.requests()) {
      auto body = json::parse_strict(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) events.push_back(e);
    }
    return events;
  }
  std::vector<std::string> received_names() const {
    std::vector<std::string> out;
    for (const auto& e : received()) out.push_back(e["name"]);
    return out;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool wait_for_name(const std::string& name) const {
    return wait_for([&] {
      auto names = received_names();
      return std::find(names.begin(), names.end(), name) != names.end();
    });
  }
  // Moves the clock on and waits for the minute pass that this brings.
  void advance(HarnessProcess& h, int seconds) {
    elapsed_ += seconds;
    auto moved = h.request(Json{{"id", 9000 + seconds}, {"advance_s", seconds}});
    ASSERT_TRUE(moved.ok) << moved.error;
    const std::string done = fmt::format("usage pass at {} done", kStart + elapsed_);
    ASSERT_TRUE(wait_for([&] { return h.stderr_text().find(done) != std::string::npos; })) << done;
  }
  // No body of any request holds a planted secret.
  void expect_nothing_private() const {
    const char* user = std::getenv("USER");
    for (const auto& r : server_.requests()) {
      for (std::string secret : {std::string("SECRET-TITLE-42"), std::string("secret note"), std::string("PLANTEDWORD"),
                                 tmp_.path().string(), std::string("Documents")}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
      }
      if (user != nullptr && std::string_view(user).size() > 3) {
        EXPECT_EQ(r.body.find(user), std::string::npos) << r.body;
      }
      EXPECT_EQ(r.header("authorization"), "Bearer install-one.install-two");
    }
  }

  TempDir tmp_;
  FakeHttpServer server_;
  std::atomic<bool> failing_{false};
  std::chrono::milliseconds delay_{0};
  std::int64_t elapsed_ = 0;
};

TEST_F(UsageHarness, ADayOfUsageReachesTheEndpoint) {
  HarnessProcess h(tmp_.path(), env());
  ASSERT_TRUE(wait_for_name("app_launched")) << h.stderr_text();
  ASSERT_TRUE(wait_for([&] { return h.stderr_text().find(fmt::format("usage pass at {} done", kStart)) != std::string::npos; }));

  auto saved = h.call("save_span", {{"start", "2025-03-01T09:00:00+02:00"}, {"end", "2025-03-01T09:30:00+02:00"},
                                    {"title", "SECRET-TITLE-42"}, {"notes", "secret note"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  ASSERT_TRUE(h.call("edit_span", {{"id", saved.value["id"]}, {"title", "SECRET-TITLE-42 again"}}).ok);
  ASSERT_TRUE(h.call("set_config", {{"patch", {{"appearance", "dark"}}}}).ok);

  advance(h, 60);  // 23:58:30: the change is seen
  ASSERT_TRUE(wait_for_name("appearance_changed"));
  advance(h, 60);  // 23:59:30: held for a minute
  ASSERT_TRUE(wait_for_name("app_state_changed"));
  advance(h, 60);  // 00:00:30: a new day
  ASSERT_TRUE(wait_for_name("app_day_ended"));
  for (const auto& e : received()) {
    if (e["name"] == "app_day_ended") {
      EXPECT_EQ(e["day"], "2025-03-01");
    }
    if (e["name"] == "app_state_changed") {
      EXPECT_EQ(e["appearance"], "dark");
    }
  }
  for (const char* name : {"span_saved", "span_named"}) EXPECT_TRUE(wait_for_name(name)) << name;

  // Sixty events go as a batch of 50 and the rest.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(h.call("usage_event", {{"event", {{"name", "settings_section_viewed"}, {"section", "mcp"}, {"opened", true}}}}).ok);
  }
  const std::size_t before = server_.requests().size();
  advance(h, 60);
  ASSERT_EQ(server_.requests().size(), before + 2);
  EXPECT_EQ(json::parse_strict(server_.requests()[before].body).value()["events"].size(), 50u);
  EXPECT_EQ(json::parse_strict(server_.requests()[before + 1].body).value()["events"].size(), 10u);

  // A failure holds deliveries back for half an hour.
  failing_ = true;
  ASSERT_TRUE(h.call("usage_count", {{"counter", "doc_opened"}}).ok);
  ASSERT_TRUE(h.call("usage_event", {{"event", {{"name", "doc_mode_changed"}, {"mode", "edit"}}}}).ok);
  const std::size_t failed_at = server_.requests().size();
  advance(h, 60);
  ASSERT_EQ(server_.requests().size(), failed_at + 1);
  failing_ = false;
  advance(h, 60);
  advance(h, 1680);
  EXPECT_EQ(server_.requests().size(), failed_at + 1) << "a delivery within the back-off";
  advance(h, 60);
  ASSERT_TRUE(wait_for_name("doc_mode_changed"));

  // The exit flush waits at most 2 s for a service that does not answer.
  delay_ = 10s;
  ASSERT_TRUE(h.call("usage_event", {{"event", {{"name", "update_started"}, {"version", "1.0.0"}}}}).ok);
  const auto exit_started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - exit_started, 8s);
  EXPECT_TRUE(wait_for_name("app_exited"));
  EXPECT_NE(h.stderr_text().find("usage flush at exit took "), std::string::npos);
  EXPECT_EQ(h.stderr_text().find("install-one"), std::string::npos);
  expect_nothing_private();
}

TEST_F(UsageHarness, WithConsentOffNothingLeavesAndTurningItOffSendsOnlyItsNotice) {
  Config config = default_config();
  config.usage_sharing = false;
  ASSERT_TRUE(save_config(config, data_dir()));
  HarnessProcess h(tmp_.path(), env());
  ASSERT_TRUE(h.call("get_config").ok) << h.stderr_text();
  ASSERT_TRUE(wait_for([&] { return h.stderr_text().find(fmt::format("usage pass at {} done", kStart)) != std::string::npos; }));
  ASSERT_TRUE(h.call("usage_event", {{"event", {{"name", "update_started"}, {"version", "1.0.0"}}}}).ok);
  for (int i = 0; i < 3; ++i) advance(h, 60);
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().at(0).body;

  ASSERT_TRUE(h.call("set_config", {{"patch", {{"usage_sharing", true}}}}).ok);
  advance(h, 60);
  ASSERT_TRUE(wait_for_name("app_launched"));
  failing_ = true;  // what is queued now stays queued
  ASSERT_TRUE(h.call("usage_event", {{"event", {{"name", "doc_mode_changed"}, {"mode", "view"}}}}).ok);
  advance(h, 60);
  ASSERT_TRUE(wait_for_name("doc_mode_changed"));
  failing_ = false;
  const std::size_t before = server_.requests().size();
  ASSERT_TRUE(h.call("set_config", {{"patch", {{"usage_sharing", false}}}}).ok);
  advance(h, 60);
  ASSERT_EQ(server_.requests().size(), before + 1);
  const Json last = json::parse_strict(server_.requests().back().body).value();
  ASSERT_EQ(last["events"].size(), 1u);
  EXPECT_EQ(last["events"][0]["name"], "usage_sharing_disabled");
  EXPECT_FALSE(fs::exists(data_dir() / "usage-outbox.jsonl"));
  for (int i = 0; i < 2; ++i) advance(h, 1800);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(server_.requests().size(), before + 1);
  expect_nothing_private();
}

}  // namespace
}  // namespace quorvel::test
