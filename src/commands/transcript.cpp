// The day commands: a day's lines, its minimap, and the days that have a day file.

#include "app/app_state.h"
#include "commands/commands.h"
#include "commands/time_args.h"

namespace quorvel::commands {

namespace {

using json::Json;

// The page asks for a few hundred slices; far more is a fault of the caller, and every slice
// costs memory here and in the answer.
constexpr std::uint64_t kMaxMinimapBuckets = 10'000;

Result<Json> load_transcript(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto date_text, call.arg<std::string>("date"));
  TRY(LocalDate date, parse_day_arg(date_text));
  TRY(auto lines, state->store->load_day(date));
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(to_json(line));
  return out;
}

Result<Json> load_minimap(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto date_text, call.arg<std::string>("date"));
  TRY(auto buckets, call.arg<std::uint64_t>("bucketCount"));
  TRY(LocalDate date, parse_day_arg(date_text));
  if (buckets > kMaxMinimapBuckets) {
    return failf("too many minimap buckets: {} (at most {})", buckets, kMaxMinimapBuckets);
  }
  TRY(auto counts, state->store->minimap(date, buckets));
  return Json(counts);
}

Result<Json> list_days(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto days, state->store->list_days());
  Json out = Json::array();
  for (const auto& day : days) out.push_back(format_date(day));
  return out;
}

}  // namespace

void register_transcript_commands(Dispatch& dispatch) {
  dispatch.add("load_transcript", load_transcript);
  dispatch.add("load_minimap", load_minimap);
  dispatch.add("list_days", list_days);
}

}  // namespace quorvel::commands
