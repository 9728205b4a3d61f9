#pragma once
// The usage-statistics handle that the rest of the program reports to. Callers test sharing()
// before they build an event and drop it while sharing is off; counters and transcribed time test
// the flag themselves.
//
// open_usage gives a small handle that keeps today's counters in usage.json and holds recorded
// events in memory; nothing is delivered anywhere yet.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <atomic>

#include "common/json.h"
#include "common/time_text.h"
#include "store/store.h"
#include "usage/mcp_usage_sink.h"

namespace quorvel::usage {

// One usage event: its name (the tag, written under "name") and its fields in order.
struct Event {
  std::string name;
  json::Json fields = json::Json::object();
  bool operator==(const Event&) const = default;
};
json::Json to_json(const Event& event);

// What the minute loop keeps for the engine between its passes.
struct EngineState {
  std::uint64_t passes = 0;
};

// Every operation does nothing unless an implementation says otherwise, so a stand-in overrides
// only what it watches.
class Usage : public McpUsageSink {
 public:
  bool sharing() const override { return false; }
  // Swaps the flag; turning it off records `usage_sharing_disabled` and clears today's counters.
  virtual void set_sharing(bool) {}
  // Queues an event; never fails towards the caller.
  virtual void record_event(Event) {}
  // Adds one to a daily counter ("pauses", "docs_opened", ...) while sharing is on.
  virtual void bump_counter(std::string_view) {}
  // Adds transcribed audio time to today's `transcribed_s` and saves usage.json.
  virtual void add_transcribed_seconds(double) {}
  // The store's change listener: the edit as a usage event while sharing is on.
  virtual void record_store_change(const StoreChange&, const DateTime&) {}
  // A git-sync pass record, compared with the previous one.
  virtual void record_git_events(const json::Json&) {}
  // One pass of the usage engine, once a minute.
  virtual void engine_pass(EngineState&, std::int64_t /*now_unix_s*/, std::string_view /*today*/,
                           const std::optional<json::Json>& /*snapshot*/) {}
  // One last delivery attempt at exit, limited to 2 s.
  virtual void flush_at_exit() {}

  void bump_mcp_connection(McpTransport) override {}
  void bump_mcp_tool(McpTransport, std::string_view) override {}
  bool first_seen_mcp_client(McpTransport, std::string_view) override { return false; }
  void record_mcp_client_connected(McpTransport, std::string, std::string) override {}
};

// The handle kept in memory and in usage.json of the data folder.
class LocalUsage final : public Usage {
 public:
  LocalUsage(std::filesystem::path data_dir, bool sharing);

  bool sharing() const override { return sharing_.load(); }
  void set_sharing(bool on) override;
  void record_event(Event event) override;
  void bump_counter(std::string_view counter) override;
  void add_transcribed_seconds(double seconds) override;
  void record_store_change(const StoreChange& change, const DateTime& now) override;
  void record_git_events(const json::Json& pass) override;
  void engine_pass(EngineState& state, std::int64_t now_unix_s, std::string_view today,
                   const std::optional<json::Json>& snapshot) override;
  void flush_at_exit() override {}
  void bump_mcp_connection(McpTransport transport) override;
  void bump_mcp_tool(McpTransport transport, std::string_view tool) override;
  bool first_seen_mcp_client(McpTransport transport, std::string_view client) override;
  void record_mcp_client_connected(McpTransport transport, std::string client, std::string client_version) override;

  // The events recorded and not yet delivered, oldest first.
  std::deque<Event> queued() const;
  double transcribed_today() const;
  std::map<std::string, std::uint64_t> counters() const;

  // Events held in memory at most; older ones are dropped and counted.
  static constexpr std::size_t kQueueCapacity = 10'000;

 private:
  struct Bucket {
    std::string day;
    double transcribed_s = 0.0;
    std::map<std::string, std::uint64_t> counters;
  };
  void save_locked();
  void roll_day_locked();

  std::filesystem::path usage_path_;
  std::atomic<bool> sharing_;
  mutable std::mutex mutex_;
  Bucket bucket_;
  std::mutex clients_mutex_;
  std::set<std::pair<McpTransport, std::string>> clients_seen_;
  mutable std::mutex queue_mutex_;
  std::deque<Event> queue_;
  std::uint64_t dropped_ = 0;
};

// Loads or creates usage.json in the data folder.
std::shared_ptr<LocalUsage> open_usage(const std::filesystem::path& data_dir, bool sharing);

}  // namespace quorvel::usage
