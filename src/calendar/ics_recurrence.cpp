#include "calendar/ics_recurrence.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "calendar/rrule.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

LocalSeconds wall_in(const Zone& zone, SysTime instant) {
  return floor<seconds>(LocalSeconds{duration_cast<seconds>(instant.time_since_epoch()) + seconds{zone.offset_at(instant)}});
}

// Every piece of every property of that name, read with that property's parameters.
Result<std::vector<SysTime>> list_instants(const IcsComponent& master, std::string_view name, std::string_view error) {
  std::vector<SysTime> out;
  for (const auto& property : master.properties) {
    if (!ascii_iequal(property.name, name)) continue;
    const std::string_view value = property.value.value_or("");
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = value.find(',', pos);
      auto read = ics_datetime(property, value.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
      if (!read) return fail(read.error().context(std::string(error)));
      out.push_back(read->at.instant);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

}  // namespace

Result<IcsOccurrences> ics_recurrence_starts(const IcsComponent& master, const IcsTime& start, SysTime from,
                                             SysTime to, std::uint64_t& steps, std::size_t limit) {
  auto parsed = parse_rrule(master.value("RRULE").value_or(""));
  if (!parsed) return fail(parsed.error().context("parse RRULE"));
  const RRule& rule = *parsed;
  if (auto refused = check_rrule(rule, start.wall); !refused) {
    return fail(refused.error().context("validate RRULE against DTSTART"));
  }
  TRY(auto excluded, list_instants(master, "EXDATE", "parse EXDATE"));
  TRY(auto extra, list_instants(master, "RDATE", "parse RDATE"));
  std::sort(excluded.begin(), excluded.end());

  const Zone& zone = start.zone;
  // Wall-clock order is instant order for the earlier-instant choice, so the range is found and
  // left by wall-clock time; a day either side absorbs the offset changes near its ends.
  const LocalSeconds first_wall = wall_in(zone, from) - days{1};
  const LocalSeconds last_wall = wall_in(zone, to) + days{1};
  std::optional<LocalSeconds> until_wall;
  std::optional<SysTime> until_instant;
  if (rule.until) {
    switch (rule.until->kind) {
      case RRule::Until::Kind::Date: until_wall = rule.until->wall + days{1} - seconds{1}; break;
      case RRule::Until::Kind::Floating: until_wall = rule.until->wall; break;
      case RRule::Until::Kind::Utc: until_instant = ics_instant_of_utc(rule.until->wall); break;
    }
  }

  std::vector<SysTime> found;
  // Enough to know the limit was passed once the excluded dates are taken out.
  const std::size_t wanted = limit + excluded.size() + 1;
  const std::uint64_t given = steps;
  const Expansion end = expand_rrule(rule, start.wall, first_wall, last_wall, steps, [&](LocalSeconds wall) {
    if (until_wall && wall > *until_wall) return false;
    const LocalResolution r = zone.resolve(wall);
    if (r.kind == LocalResolution::Kind::Nonexistent) return true;
    if (until_instant && r.earlier > *until_instant) return false;
    if (r.earlier < from) return true;
    if (r.earlier > to) return false;
    found.push_back(r.earlier);
    return found.size() < wanted;
  });
  if (end == Expansion::OutOfSteps) {
    return fail(Error("expand RRULE", Error(fmt::format("the rule takes more than {} steps", given))));
  }
  for (SysTime t : extra) {
    if (t >= from && t <= to) found.push_back(t);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  IcsOccurrences out;
  for (SysTime t : found) {
    if (std::binary_search(excluded.begin(), excluded.end(), t)) continue;
    if (out.starts.size() == limit) {
      out.capped = true;
      break;
    }
    out.starts.push_back(to_system_local(t));
  }
  return out;
}

}  // namespace quorvel::calendar
