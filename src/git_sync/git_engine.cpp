#include "git_sync/git_engine.h"

#include <pthread.h>

#include "common/env.h"
#include "common/log.h"

namespace quorvel::git {
namespace {

constexpr std::string_view kGitEngineLog = "quorvel_lib::git_sync::engine";

std::chrono::milliseconds from_env(const char* name, std::chrono::milliseconds fallback) {
  auto value = env_whole_number(name, 24 * 3600, kGitEngineLog);
  return value ? std::chrono::milliseconds(*value * 1000) : fallback;
}

}  // namespace

EngineTimings engine_timings() {
  EngineTimings t;
  t.first_check = from_env("QUORVEL_GIT_FIRST_CHECK_SECS", t.first_check);
  t.period = from_env("QUORVEL_GIT_PERIOD_SECS", t.period);
  t.quiet = from_env("QUORVEL_GIT_QUIET_SECS", t.quiet);
  return t;
}

// --- schedule ------------------------------------------------------------------------------------

PassSchedule::PassSchedule(TimePoint start, EngineTimings timings)
    : timings_(timings), next_check_(start + timings.first_check) {}

void PassSchedule::notice(StoreChange change, TimePoint now) {
  auto& group = groups_[change.day];
  group.last = now;
  group.notices.push_back(std::move(change));
}

void PassSchedule::settings_changed(TimePoint now) { next_check_ = now; }

PassSchedule::TimePoint PassSchedule::deadline() const {
  TimePoint d = next_check_;
  for (const auto& [_, group] : groups_) d = std::min(d, group.last + timings_.quiet);
  return d;
}

std::map<LocalDate, std::vector<StoreChange>> PassSchedule::take_due_groups(TimePoint now) {
  std::map<LocalDate, std::vector<StoreChange>> due;
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (it->second.last + timings_.quiet <= now) {
      due.emplace(it->first, std::move(it->second.notices));
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

bool PassSchedule::take_check(TimePoint now) {
  if (now < next_check_) return false;
  next_check_ = now + timings_.period;
  return true;
}

// --- engine --------------------------------------------------------------------------------------

GitSyncEngine::GitSyncEngine(std::shared_ptr<Store> store, GitSettings settings, EngineOptions options)
    : store_(std::move(store)), options_(options), settings_(std::move(settings)), retry_(options.push_due) {
  // The store keeps its listeners for its whole life: the listener holds the channel, never the
  // engine, and its sends end once the engine has stopped.
  store_->add_change_listener([channel = channel_](StoreChange change) {
    std::lock_guard lock(channel->mutex);
    if (channel->closed) return;
    channel->items.push_back(Message{std::move(change)});
    channel->cv.notify_one();
  });
}

GitSyncEngine::~GitSyncEngine() { stop(); }

Result<void> GitSyncEngine::start() {
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "git-sync");
      loop();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void GitSyncEngine::stop() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    cancel_->store(true);
    channel_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void GitSyncEngine::update_settings(GitSettings settings) {
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
  }
  std::lock_guard lock(channel_->mutex);
  if (channel_->closed) return;
  channel_->items.push_back(Message{std::monostate{}});
  channel_->cv.notify_one();
}

GitSettings GitSyncEngine::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::optional<GitOutcome> GitSyncEngine::last_outcome() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

void GitSyncEngine::set_outcome_listener(OutcomeListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

void GitSyncEngine::set_conflict_resolver(ConflictResolver resolver) {
  std::lock_guard lock(resolver_mutex_);
  resolver_ = std::move(resolver);
}

void GitSyncEngine::loop() {
  const Clock& clock = *options_.clock;
  PassSchedule schedule(clock.monotonic(), options_.timings);
  while (true) {
    std::deque<Message> arrived;
    {
      std::unique_lock lock(channel_->mutex);
      clock.wait_until(lock, channel_->cv, schedule.deadline(),
                       [this] { return channel_->closed || !channel_->items.empty(); });
      // Pending day groups are dropped: the next start's day-end pass commits those days.
      if (channel_->closed) return;
      arrived.swap(channel_->items);
    }
    auto now = clock.monotonic();
    for (auto& message : arrived) {
      if (std::holds_alternative<std::monostate>(message.body)) {
        schedule.settings_changed(now);
        continue;
      }
      auto& change = std::get<StoreChange>(message.body);
      // Opening a span and spans without a title of their own change nothing worth a commit yet.
      if (!settings().commit_span_changes || change.kind == StoreChangeKind::SpanOpened || change.untitled) continue;
      schedule.notice(std::move(change), now);
    }
    if (auto due = schedule.take_due_groups(now); !due.empty()) {
      run_pass(PassRequest{PassRequest::Kind::Changes, std::move(due)});
    }
    if (schedule.take_check(now)) {
      GitSettings copy = settings();
      if (copy.commit_day_end || copy.commit_span_changes) {
        run_pass(PassRequest{PassRequest::Kind::DayEnd, {}});
      }
    }
  }
}

void GitSyncEngine::publish(GitOutcome outcome) {
  // A pass cut short by the program's end reports nothing: what it found is not what happened.
  if (cancel_->load()) return;
  log::info(kGitEngineLog, "git: {}", debug_form(outcome));
  retry_.store(!outcome.push_failures.empty());
  // Kept before anyone hears of it: a page told of the pass asks for the overview at once, and must
  // find this pass there.
  {
    std::lock_guard lock(last_mutex_);
    last_ = outcome;
  }
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_(outcome);
}

std::shared_ptr<GitSyncEngine> git_sync_start(std::shared_ptr<Store> store, GitSettings settings,
                                              EngineOptions options) {
  auto engine = std::make_shared<GitSyncEngine>(std::move(store), std::move(settings), options);
  if (auto started = engine->start(); !started) {
    log::warn(kGitEngineLog, "could not start the git worker: {}", started.error().what());
  }
  return engine;
}

}  // namespace quorvel::git
