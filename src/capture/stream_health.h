#pragma once
// The failure of a running capture stream, set from the audio layer's thread and read by the
// device opener, which reopens what has failed.

#include <mutex>
#include <optional>

#include "common/result.h"

namespace quorvel::capture {

class StreamHealth {
 public:
  void fail(const Error& error) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = error;
  }
  std::optional<Error> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
};

}  // namespace quorvel::capture
