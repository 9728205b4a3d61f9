#pragma once
// The git-sync engine: one thread, "git-sync", that commits the transcripts folder's day files,
// pushes them and pulls what others pushed, one pass at a time.
//
// When a pass runs: a day's change pass `quiet` after the last span edit or purge of that day
// (new transcript lines start none); a periodic check `first_check` after start and every
// `period` after that, brought forward to at once by a settings change. The check runs a day-end
// pass when commit_day_end is on, else, when commit_span_changes is on, a pass that only pushes:
// after a failed push, and whenever the branch has commits a push target lacks (also those a
// failed push left before the program last stopped).
//
// While a pass rebases onto a remote, the store holds new transcript lines in memory and writes
// them afterwards, on every way out of the pass.
//
// Threads and locks: the settings, the last outcome and the two slots each have their own lock,
// taken one at a time; a pass holds the resolver slot's lock for its whole length. The owner of
// the handle stops the thread with stop() (or by dropping the handle): a git run in progress is
// killed, the pass unwinds (writing held lines), and the thread is joined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "git_sync/git_outcome.h"
#include "git_sync/git_repo.h"
#include "git_sync/git_settings.h"
#include "store/store.h"

namespace quorvel::git {

struct EngineTimings {
  std::chrono::milliseconds first_check{30'000};
  std::chrono::milliseconds period{300'000};
  std::chrono::milliseconds quiet{5'000};
};
// The program's timings; QUORVEL_GIT_FIRST_CHECK_SECS, QUORVEL_GIT_PERIOD_SECS and
// QUORVEL_GIT_QUIET_SECS replace them.
EngineTimings engine_timings();

using OutcomeListener = std::function<void(const GitOutcome&)>;
using ConflictResolver = std::function<std::optional<ResolverAgent>(const GitSettings&)>;

struct PassRequest {
  enum class Kind { Changes, DayEnd, RetryOnly };
  Kind kind = Kind::DayEnd;
  // Changes: each due day's notices in arrival order, by date.
  std::map<LocalDate, std::vector<StoreChange>> groups;
};

// When passes are due: the day groups of change notices and the periodic check. Pure, so that
// the rules can be tested on their own with any times.
class PassSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  PassSchedule(TimePoint start, EngineTimings timings);

  // The change notice was accepted at `now`.
  void notice(StoreChange change, TimePoint now);
  // The settings changed: the periodic check runs at once.
  void settings_changed(TimePoint now);
  // When something next falls due.
  TimePoint deadline() const;
  // The groups whose quiet time has passed at `now`, taken out; empty when none.
  std::map<LocalDate, std::vector<StoreChange>> take_due_groups(TimePoint now);
  // Whether the periodic check is due at `now`; when it is, the next one is set.
  bool take_check(TimePoint now);

 private:
  struct DayGroup {
    TimePoint last;
    std::vector<StoreChange> notices;
  };
  EngineTimings timings_;
  TimePoint next_check_;
  std::map<LocalDate, DayGroup> groups_;
};

struct EngineOptions {
  const Clock* clock = &system_clock();
  EngineTimings timings = engine_timings();
  // The record of a pull in progress (interrupted_pull.h), in the data folder; none without it.
  std::filesystem::path pull_record;
  // A push is owed from before the start (a pull cut short was undone): the first check pushes.
  bool push_due = false;
};

class GitSyncEngine {
 public:
  // Listens to the store's change notices; the thread starts with start().
  GitSyncEngine(std::shared_ptr<Store> store, GitSettings settings, EngineOptions options = {});
  // Stops and joins the thread.
  virtual ~GitSyncEngine();
  GitSyncEngine(const GitSyncEngine&) = delete;
  GitSyncEngine& operator=(const GitSyncEngine&) = delete;

  // Starts the "git-sync" thread; an error when the system refuses a thread.
  Result<void> start();
  // Kills a git run in progress, ends the pass and joins the thread. Idempotent.
  void stop();

  // Replaces the settings; the next pass uses them, and the periodic check runs at once.
  virtual void update_settings(GitSettings settings);
  GitSettings settings() const;
  std::optional<GitOutcome> last_outcome() const;
  // Each replaces the callback installed before; installing a resolver waits for a running pass.
  void set_outcome_listener(OutcomeListener listener);
  void set_conflict_resolver(ConflictResolver resolver);

  // One pass on the calling thread (the engine thread runs them; tests call it directly).
  void run_pass(PassRequest request);
  // Whether stop() has begun.
  bool stopping() const { return cancel_->load(); }
  // Whether the last published outcome had push failures.
  bool retry_due() const { return retry_.load(); }

 private:
  struct Message {
    std::variant<StoreChange, std::monostate> body;  // a notice, or settings-updated
  };
  void loop();
  void publish(GitOutcome outcome);
  // The sentence for a lock file left by a git that was killed, if there is one.
  std::optional<std::string> stale_lock_report(const GitRepo& repo, const std::optional<std::string>& branch) const;
  // Whether a push target lacks commits of the branch, so that a pass with nothing to commit
  // still pushes (sync_pass.cpp).
  bool push_owed(const GitRepo& repo, const std::string& branch, const GitSettings& settings);
  // Pushes the branch to one remote, pulling it in first when it moved on (sync_pass.cpp).
  void push_to(const GitRepo& repo, const std::string& remote, const std::string& branch,
               const GitSettings& settings, const std::string& prompt, GitOutcome& outcome);

  std::shared_ptr<Store> store_;
  EngineOptions options_;
  // A lock file of git's older than this was left by a git that was killed, not one of ours.
  const std::filesystem::file_time_type started_ = std::filesystem::file_time_type::clock::now();
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex settings_mutex_;
  GitSettings settings_;
  mutable std::mutex last_mutex_;
  std::optional<GitOutcome> last_;
  std::mutex listener_mutex_;
  OutcomeListener listener_;
  std::mutex resolver_mutex_;
  ConflictResolver resolver_;
  std::atomic<bool> retry_{false};

  // The engine channel: the store listener and update_settings send, the thread receives.
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Message> items;
    bool closed = false;
  };
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  std::thread thread_;
};

// Starts the engine over the store with a copy of the settings. A thread that cannot start is
// logged; the handle still works, and no pass ever runs.
std::shared_ptr<GitSyncEngine> git_sync_start(std::shared_ptr<Store> store, GitSettings settings,
                                              EngineOptions options = {});

}  // namespace quorvel::git
