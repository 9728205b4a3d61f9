#pragma once
// Where the backend's named events go: the shell delivers them to the page; tests record them.
// Subsystems below the shell take an EventSink instead of the application handle.

#include <memory>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload` as the event `name` ("capture:changed", "audio:level", ...) to every window.
  virtual Result<void> emit(std::string_view name, const json::Json& payload) = 0;
  // Whether an event of that name would reach anyone. Senders of frequent events skip building
  // them when not; a sink that cannot tell says yes.
  virtual bool listening(std::string_view /*name*/) const { return true; }
};

// Forwards to `target` while it lives; once it is gone every emit fails ("no window is open").
// For holders that the target keeps alive itself (the shell manages the state that holds the
// command links), which a strong reference would keep from ever being freed.
class ForwardingSink final : public EventSink {
 public:
  explicit ForwardingSink(std::weak_ptr<EventSink> target) : target_(std::move(target)) {}
  Result<void> emit(std::string_view name, const json::Json& payload) override {
    auto target = target_.lock();
    if (!target) return fail("no window is open");
    return target->emit(name, payload);
  }
  bool listening(std::string_view name) const override {
    auto target = target_.lock();
    return target && target->listening(name);
  }

 private:
  std::weak_ptr<EventSink> target_;
};

}  // namespace quorvel
