#include "common/wall_time.h"

#include <algorithm>
#include <vector>

namespace quorvel {

using namespace std::chrono;

LocalResolution resolve_local_time(local_seconds wall, const std::function<std::int32_t(SysTime)>& offset_at) {
  if (wall < local_seconds{} - days{365 * 290} || wall > local_seconds{} + days{365 * 290}) return {};
  // Without a table of the zone's changes, every offset in force within a day on either side of
  // the wall time is tried; no real zone changes its offset twice within a day.
  const SysTime as_utc{duration_cast<Nanos>(wall.time_since_epoch())};
  std::vector<SysTime> found;
  for (SysTime probe : {as_utc - days{1}, as_utc, as_utc + days{1}}) {
    const std::int32_t offset = offset_at(probe);
    const SysTime instant = as_utc - seconds{offset};
    if (offset_at(instant) == offset) found.push_back(instant);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  LocalResolution r;
  if (found.empty()) return r;
  r.kind = found.size() == 1 ? LocalResolution::Kind::Unique : LocalResolution::Kind::Ambiguous;
  r.earlier = found.front();
  r.later = found.back();
  return r;
}

}  // namespace quorvel
