#pragma once
// Where the backend's named events go: the shell delivers them to the page; tests record them.
// Subsystems below the shell take an EventSink instead of the application handle.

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

}  // namespace quorvel
