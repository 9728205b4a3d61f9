// calendar-cache.json as a crash or another version may leave it: a cache that reads writes back
// as a text that reads as the same days.
#include "calendar/event_cache.h"
#include "fuzz_target.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(calendar_cache) {
  const calendar::OffsetAt offset_at = [](SysTime) { return std::int32_t{3600}; };
  auto cache = calendar::parse_cache(fuzz::as_text(data, size), offset_at);
  if (!cache) return 0;
  const std::string written = calendar::cache_text(*cache);
  auto again = calendar::parse_cache(written, offset_at);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(calendar::cache_text(*again) == written);
  return 0;
}
