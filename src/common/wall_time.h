#pragma once
// Wall-clock times of a zone known only by its offset at each instant (the machine's, or a
// clock's): the one place that decides what instants a local time names.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/time_text.h"

namespace quorvel {

// What a wall-clock time names in a zone. For `Unique` both instants are the one instant; for
// `Ambiguous` `earlier` < `later`; for `Nonexistent` (the clock jumps over it) neither is set.
struct LocalResolution {
  enum class Kind { Unique, Ambiguous, Nonexistent };
  Kind kind = Kind::Nonexistent;
  SysTime earlier{};
  SysTime later{};
};

// A time outside what SysTime holds does not exist.
LocalResolution resolve_local_time(std::chrono::local_seconds wall,
                                   const std::function<std::int32_t(SysTime)>& offset_at);

}  // namespace quorvel
