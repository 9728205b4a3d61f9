#pragma once
// The shell's updater plugin: the page's update check, the download and install with its progress
// channel, and the restart into the new program. One check or install runs at a time, on a thread
// of its own that the plugin joins.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell.h"
#include "updater/updater.h"

namespace quorvel::updater {

class UpdaterPlugin {
 public:
  UpdaterPlugin(std::shared_ptr<Updater> updater, std::weak_ptr<platform::Shell> shell);
  ~UpdaterPlugin();
  UpdaterPlugin(const UpdaterPlugin&) = delete;
  UpdaterPlugin& operator=(const UpdaterPlugin&) = delete;

  // Ends a transfer in progress and waits for its thread; calls after it are refused.
  void stop();
  // Takes the updater's calls (and a restart after an install); true when it answers the call.
  bool handle(platform::Invocation& call);
  // A restart was asked for after an update was installed: the new program should replace this
  // process once the event loop has ended.
  bool restart_wanted() const { return restart_wanted_; }
  const Updater& updater() const { return *updater_; }

 private:
  bool start_job(platform::Invocation& call, std::function<void(platform::Responder)> job);
  void check(platform::Responder responder);
  void install(platform::Responder responder, UpdateOffer offer, std::int64_t channel);

  std::shared_ptr<Updater> updater_;
  std::weak_ptr<platform::Shell> shell_;
  std::mutex mutex_;
  struct Held {
    std::int64_t rid = 0;
    UpdateOffer offer;
  };
  std::optional<Held> held_;
  std::int64_t next_rid_ = 1;
  std::thread job_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> installed_{false};
  std::atomic<bool> restart_wanted_{false};
};

}  // namespace quorvel::updater
