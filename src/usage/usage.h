#pragma once
// The usage-statistics handle that the rest of the program reports to, and its implementation.
//
// Callers test sharing() before they build an event and drop it while sharing is off;
// record_event itself never looks at the flag, so "usage_sharing_disabled" can still be queued as
// sharing goes off. Counters, running and transcribed time test the flag themselves.
//
// Locks: the usage lock (usage.json's state) may be held while the outbox lock is taken, never the
// reverse; the other locks (snapshot, MCP clients seen, pending span edits, running-time clock,
// last push problem) are each held alone. No lock is held while a batch is on its way. Nothing
// reaches the caller as an error: failures are logged as warnings and the state in memory goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/time_text.h"
#include "store/store.h"
#include "usage/events.h"
#include "usage/mcp_usage_sink.h"
#include "usage/outbox.h"
#include "usage/usage_file.h"

namespace quorvel::usage {

inline constexpr std::string_view kAppVersion = "0.9.0";

// What the minute loop keeps for the engine between its passes.
struct EngineState {
  std::uint64_t passes = 0;
  bool change_pending = false;
  std::int64_t change_seen_s = 0;
  bool flush_failed = false;
  std::int64_t flushed_at_s = 0;
  std::optional<json::Json> baseline;  // the snapshot last reported
};

struct OnboardingStart {
  OnboardingContext run;
  std::uint8_t trigger = 0;  // kOnboardingTrigger
};

// Every operation does nothing unless an implementation says otherwise, so a stand-in overrides
// only what it watches.
class Usage : public McpUsageSink {
 public:
  bool sharing() const override { return false; }
  // Turning sharing off records "usage_sharing_disabled", forgets the counts gathered since the
  // last report and has the next pass empty the outbox.
  virtual void set_sharing(bool) {}
  // Stamps the event with an id and the program's version and queues it in the outbox.
  virtual void record_event(Event) {}
  // One more of "pauses", "docs_opened" or "model_benchmarks", while sharing is on.
  virtual void bump_counter(std::string_view) {}
  // One more session of the agent, while sharing is on.
  virtual void bump_agent_session(std::string_view /*agent_id*/) {}
  // Transcribed audio time, while sharing is on.
  virtual void add_transcribed_seconds(double) {}
  // The store's change listener: the change as a span event, or a pending title/notes edit.
  virtual void record_store_change(const StoreChange&, const DateTime& /*now_local*/) {}
  // A git-sync pass record (the payload of git:changed).
  virtual void record_git_events(const json::Json&) {}
  // One pass of the usage engine, once a minute.
  virtual void engine_pass(EngineState&, std::int64_t /*now_s*/, std::string_view /*today*/,
                           const std::optional<json::Json>& /*snapshot*/) {}
  // At exit: the exit events and one delivery attempt of at most 2 s.
  virtual void flush_at_exit() {}

  // The onboarding run, kept in usage.json whatever the sharing flag says.
  virtual std::optional<OnboardingContext> current_onboarding() const { return std::nullopt; }
  virtual OnboardingStart start_onboarding(bool /*restart*/) { return {}; }
  virtual void end_onboarding() {}
  // Stores the page's step and busy state into the open run; nothing without one.
  virtual void set_onboarding_state(std::uint8_t /*step*/, std::uint8_t /*busy*/) {}
  // True when the version differs from the one offered last (which it then becomes).
  virtual bool note_offered_version(std::string_view) { return false; }

  void bump_mcp_connection(McpTransport) override {}
  void bump_mcp_tool(McpTransport, std::string_view) override {}
  bool first_seen_mcp_client(McpTransport, std::string_view) override { return false; }
  void record_mcp_client_connected(McpTransport, std::string, std::string) override {}
};

// The handle over usage.json and the outbox of the data folder.
class UsageHandle final : public Usage {
 public:
  // No uploader: nothing is ever sent, and the outbox keeps at most its cap of lines.
  UsageHandle(std::filesystem::path data_dir, bool sharing, const Clock& clock,
              std::shared_ptr<UsageUploader> uploader);

  bool sharing() const override { return sharing_.load(); }
  void set_sharing(bool on) override;
  void record_event(Event event) override;
  void bump_counter(std::string_view counter) override;
  void bump_agent_session(std::string_view agent_id) override;
  void add_transcribed_seconds(double seconds) override;
  void record_store_change(const StoreChange& change, const DateTime& now_local) override;
  void record_git_events(const json::Json& pass) override;
  void engine_pass(EngineState& state, std::int64_t now_s, std::string_view today,
                   const std::optional<json::Json>& snapshot) override;
  void flush_at_exit() override;

  std::optional<OnboardingContext> current_onboarding() const override;
  OnboardingStart start_onboarding(bool restart) override;
  void end_onboarding() override;
  void set_onboarding_state(std::uint8_t step, std::uint8_t busy) override;
  bool note_offered_version(std::string_view version) override;

  void bump_mcp_connection(McpTransport transport) override;
  void bump_mcp_tool(McpTransport transport, std::string_view tool) override;
  bool first_seen_mcp_client(McpTransport transport, std::string_view client) override;
  void record_mcp_client_connected(McpTransport transport, std::string client, std::string client_version) override;

  // Running time since the last tick (at most 120 s), while sharing is on.
  void tick_running_time();
  // Reports title and notes edits whose first edit is at least 60 s old (all of them with `all`).
  void flush_span_edits(std::int64_t now_ms, bool all);
  // The salted reference of a span id: 16 hex digits.
  std::string span_ref(std::string_view span_id) const;
  // Delivers at most 10 batches; true when the outbox was found empty.
  bool flush_outbox();

  // For tests and the snapshot of state.
  UsageFile file() const;
  Outbox& outbox() { return outbox_; }
  bool launch_pending() const { return launch_pending_.load(); }
  bool purge_pending() const { return purge_outbox_.load(); }
  bool bucket_restored() const { return bucket_restored_.load(); }

  static constexpr double kMaxTick = 120.0;
  static constexpr std::int64_t kChangeDelay = 60;
  static constexpr std::int64_t kBackOff = 1800;
  static constexpr int kBatchesPerPass = 10;
  static constexpr std::chrono::seconds kBatchLimit{10};
  static constexpr std::chrono::seconds kExitLimit{2};

 private:
  struct PendingEdit {
    SpanContext context;
    std::int64_t first_ms = 0;
    bool title_changed = false;
    bool notes_changed = false;
  };

  std::uint64_t now_ms() const;
  std::string local_day() const;
  void save_locked();
  std::optional<OnboardingContext> onboarding_locked() const;
  template <typename F>
  void change_bucket(F&& change);
  void close_bucket(AppEventKind kind, const std::string& day, const json::Json& snapshot);
  void drain_spool();
  void pass(EngineState& state, std::int64_t now_s, std::string_view today, const std::optional<json::Json>& snapshot);
  void purge();
  void note_span_edit(const SpanContext& context, bool title_changed, bool notes_changed, std::int64_t now_ms);

  std::filesystem::path data_dir_;
  std::filesystem::path usage_path_;
  const Clock& clock_;
  std::shared_ptr<UsageUploader> uploader_;
  Outbox outbox_;

  mutable std::mutex usage_mutex_;
  UsageFile file_;

  std::mutex snapshot_mutex_;
  std::optional<json::Json> latest_snapshot_;
  std::mutex clients_mutex_;
  std::set<std::pair<McpTransport, std::string>> clients_seen_;
  std::mutex edits_mutex_;
  std::map<std::string, PendingEdit> pending_edits_;
  std::mutex tick_mutex_;
  std::chrono::steady_clock::time_point last_tick_;
  std::mutex push_mutex_;
  std::optional<std::string> last_push_problem_;

  std::atomic<bool> sharing_;
  std::atomic<bool> purge_outbox_{false};
  std::atomic<bool> launch_pending_{true};
  std::atomic<bool> bucket_restored_{false};
  // Set by the exit flush: deliveries of the minute pass stop.
  std::atomic<bool> closing_{false};
};

// Loads or creates usage.json in the data folder. With sharing off, what an earlier run left in
// the outbox goes at the first pass.
std::shared_ptr<UsageHandle> open_usage(const std::filesystem::path& data_dir, bool sharing,
                                        const Clock& clock = system_clock(),
                                        std::shared_ptr<UsageUploader> uploader = nullptr);

// The git events of one sync pass, given the push problem reported last (updated here).
std::vector<Event> git_usage_events(const json::Json& pass, std::optional<std::string>& last_problem);

}  // namespace quorvel::usage
