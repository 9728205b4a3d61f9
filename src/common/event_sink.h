#pragma once
// Where a subsystem sends its events to the frontend. The application implements it over the
// window; lower subsystems hold one without knowing the shell.

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload` under the event name (such as "transcript:line") to every window.
  virtual Result<void> emit(std::string_view event, const json::Json& payload) = 0;
};

}  // namespace quorvel
