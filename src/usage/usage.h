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
#include <string>
#include <string_view>
#include <atomic>

#include "common/json.h"
#include "common/time_text.h"
#include "store/store.h"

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

class Usage {
 public:
  virtual ~Usage() = default;

  virtual bool sharing() const = 0;
  // Swaps the flag; turning it off records `usage_sharing_disabled` and clears today's counters.
  virtual void set_sharing(bool on) = 0;
  // Queues an event; never fails towards the caller.
  virtual void record_event(Event event) = 0;
  // Adds one to a daily counter ("pauses", "docs_opened", ...) while sharing is on.
  virtual void bump_counter(std::string_view counter) = 0;
  // Adds transcribed audio time to today's `transcribed_s` and saves usage.json.
  virtual void add_transcribed_seconds(double seconds) = 0;
  // The store's change listener: the edit as a usage event while sharing is on.
  virtual void record_store_change(const StoreChange& change, const DateTime& now) = 0;
  // A git-sync pass record, compared with the previous one.
  virtual void record_git_events(const json::Json& pass) = 0;
  // One pass of the usage engine, once a minute.
  virtual void engine_pass(EngineState& state, std::int64_t now_unix_s, std::string_view today,
                           const std::optional<json::Json>& snapshot) = 0;
  // One last delivery attempt at exit, limited to 2 s.
  virtual void flush_at_exit() = 0;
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
  mutable std::mutex queue_mutex_;
  std::deque<Event> queue_;
  std::uint64_t dropped_ = 0;
};

// Loads or creates usage.json in the data folder.
std::shared_ptr<LocalUsage> open_usage(const std::filesystem::path& data_dir, bool sharing);

}  // namespace quorvel::usage
