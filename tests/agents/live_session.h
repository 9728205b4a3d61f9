#pragma once
// What the tests of live sessions share: an agent manager whose events a test reads, in a
// temporary data folder with a working folder "work", and a wait for a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "agents/agent_manager.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quorvel::agents {

// Waits (without a wall-clock limit that a loaded machine could miss) for a condition.
template <typename F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class LiveSessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kSpan = "S";
  static constexpr const char* kSession = "20250131T140312026";

  void SetUp() override {
    sink_ = std::make_shared<test::RecordingSink>();
    AgentManager::Links links;
    links.events = sink_;
    links.data_dir = [dir = tmp_.path()]() -> Result<std::filesystem::path> { return dir; };
    links.catalog.probe = [] { return Probes{}; };
    manager_ = std::make_unique<AgentManager>(std::move(links));
    cwd_ = tmp_.path() / "work";
    std::filesystem::create_directories(cwd_);
    log_ = agent_log_path(tmp_.path() / "agents", kSpan, kSession);
  }

  // The events the page was sent, in order.
  std::vector<json::Json> events() const {
    std::vector<json::Json> out;
    for (const auto& u : sink_->named("agent:update")) out.push_back(u["event"]);
    return out;
  }

  test::TempDir tmp_;
  std::shared_ptr<test::RecordingSink> sink_;
  std::unique_ptr<AgentManager> manager_;
  std::filesystem::path cwd_;
  std::filesystem::path log_;
};

}  // namespace quorvel::agents
