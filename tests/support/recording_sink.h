#pragma once
// An event sink for tests: keeps every event it is given, and can be told to refuse them.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_sink.h"

namespace quorvel::test {

class RecordingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return fail("the page is gone");
    events_.emplace_back(std::string(name), payload);
    return {};
  }
  std::vector<json::Json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refuse_ = on;
  }
  // Whether it says that a page listens.
  bool listening(std::string_view) const override {
    std::lock_guard lock(mutex_);
    return listening_;
  }
  void set_listening(bool on) {
    std::lock_guard lock(mutex_);
    listening_ = on;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
  bool refuse_ = false;
  bool listening_ = true;
};

}  // namespace quorvel::test
