#pragma once
// The failure of a running capture stream, set from the audio layer's thread and read by the
// device opener, which reopens what has failed.

#include <functional>
#include <mutex>
#include <optional>

#include "common/result.h"

namespace quorvel::capture {

class StreamHealth {
 public:
  void fail(const Error& error) {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      if (failure_) return;
      failure_ = error;
      listener = listener_;
    }
    if (listener) listener();
  }
  // Called once, when the stream fails (at once when it already has), on whichever thread saw it.
  void on_failure(std::function<void()> listener) {
    {
      std::lock_guard lock(mutex_);
      listener_ = listener;
      if (!failure_) return;
    }
    if (listener) listener();
  }
  std::optional<Error> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
  std::function<void()> listener_;
};

}  // namespace quorvel::capture
