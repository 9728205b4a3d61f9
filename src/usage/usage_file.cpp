#include "usage/usage_file.h"

#include <cmath>
#include <limits>

#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

using json::Json;

Result<void> read_counts(const Json& v, CountMap& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  CountMap counts;
  for (const auto& [key, value] : v.items()) TRY_VOID(json::read_value(value, counts[key]));
  out = std::move(counts);
  return {};
}

Result<void> read_step(OnboardingRun& r, const Json& v) {
  TRY(r.step, read_stored_value(v, kOnboardingStep));
  return {};
}

Result<void> read_busy(OnboardingRun& r, const Json& v) {
  TRY(r.busy, read_stored_value(v, kOnboardingBusy));
  return {};
}

}  // namespace

Result<void> read_value(const Json& v, Bucket& out) {
  return json::read_struct<Bucket>(
      v, "Bucket",
      {json::field("day", &Bucket::day, json::Presence::Required), json::field("running_s", &Bucket::running_s),
       json::field("transcribed_s", &Bucket::transcribed_s), json::field("pauses", &Bucket::pauses),
       json::field("docs_opened", &Bucket::docs_opened), json::field("model_benchmarks", &Bucket::model_benchmarks),
       json::field<Bucket>("agent_sessions", [](Bucket& b, const Json& j) { return read_counts(j, b.agent_sessions); }),
       json::field("mcp_http_connections", &Bucket::mcp_http_connections),
       json::field<Bucket>("mcp_http_tools", [](Bucket& b, const Json& j) { return read_counts(j, b.mcp_http_tools); }),
       json::field("mcp_stdio_connections", &Bucket::mcp_stdio_connections),
       json::field<Bucket>("mcp_stdio_tools",
                           [](Bucket& b, const Json& j) { return read_counts(j, b.mcp_stdio_tools); })},
      out);
}

Result<void> read_value(const Json& v, OnboardingRun& out) {
  return json::read_struct<OnboardingRun>(
      v, "OnboardingRun",
      {json::field("id", &OnboardingRun::id, json::Presence::Required),
       json::field("started_ms", &OnboardingRun::started_ms, json::Presence::Required),
       json::field<OnboardingRun>("step", read_step, json::Presence::Required),
       json::field<OnboardingRun>("busy", read_busy, json::Presence::Required)},
      out);
}

namespace {

Json counts_json(const CountMap& counts) {
  Json out = Json::object();
  for (const auto& [key, value] : counts) out[key] = value;
  return out;
}

// The counters a bucket and a day's statistics share, under the same keys and in the same order.
template <typename Counts>
void write_counters(const Counts& c, Json& out) {
  out["pauses"] = c.pauses;
  out["docs_opened"] = c.docs_opened;
  out["model_benchmarks"] = c.model_benchmarks;
  out["agent_sessions"] = counts_json(c.agent_sessions);
  out["mcp_http_connections"] = c.mcp_http_connections;
  out["mcp_http_tools"] = counts_json(c.mcp_http_tools);
  out["mcp_stdio_connections"] = c.mcp_stdio_connections;
  out["mcp_stdio_tools"] = counts_json(c.mcp_stdio_tools);
}

}  // namespace

bool bucket_is_empty(const Bucket& b) {
  return b.running_s == 0.0 && b.transcribed_s == 0.0 && b.pauses == 0 && b.docs_opened == 0 &&
         b.model_benchmarks == 0 && b.agent_sessions.empty() && b.mcp_http_connections == 0 &&
         b.mcp_http_tools.empty() && b.mcp_stdio_connections == 0 && b.mcp_stdio_tools.empty();
}

std::uint32_t whole_minutes(double seconds) {
  const double minutes = std::round(seconds / 60.0);  // std::round rounds halves away from zero
  if (!(minutes > 0.0)) return 0;
  if (minutes >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(minutes);
}

DayStats day_to_stats(const Bucket& b, bool recovered) {
  return DayStats{b.day,
                  recovered,
                  whole_minutes(b.running_s),
                  whole_minutes(b.transcribed_s),
                  b.pauses,
                  b.docs_opened,
                  b.model_benchmarks,
                  b.agent_sessions,
                  b.mcp_http_connections,
                  b.mcp_http_tools,
                  b.mcp_stdio_connections,
                  b.mcp_stdio_tools};
}

void write_day_stats(const DayStats& s, Json& out) {
  out["day"] = s.day;
  if (s.recovered) out["recovered"] = true;
  out["running_min"] = s.running_min;
  out["transcribed_min"] = s.transcribed_min;
  write_counters(s, out);
}

Result<UsageFile> parse_usage_file(std::string_view text) {
  TRY(Json v, json::parse_strict(text));
  UsageFile file;
  TRY_VOID(json::read_struct<UsageFile>(
      v, "UsageFile",
      {json::field("salt", &UsageFile::salt), json::field("bucket", &UsageFile::bucket),
       json::field("onboarding", &UsageFile::onboarding), json::field("offered_version", &UsageFile::offered_version)},
      file));
  if (!v.is_object()) return fail(Error("usage.json does not hold an object"));
  return file;
}

std::string usage_file_text(const UsageFile& f) {
  const Bucket& b = f.bucket;
  Json bucket = Json::object();
  bucket["day"] = b.day;
  bucket["running_s"] = b.running_s;
  bucket["transcribed_s"] = b.transcribed_s;
  write_counters(b, bucket);
  Json out = Json::object();
  out["salt"] = f.salt;
  out["bucket"] = std::move(bucket);
  if (f.onboarding) {
    out["onboarding"] = Json{{"id", f.onboarding->id},
                             {"started_ms", f.onboarding->started_ms},
                             {"step", text_of(kOnboardingStep, f.onboarding->step)},
                             {"busy", text_of(kOnboardingBusy, f.onboarding->busy)}};
  } else {
    out["onboarding"] = nullptr;
  }
  out["offered_version"] = json::optional_text(f.offered_version);
  return ascii_json(out);
}

std::string ascii_json(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

}  // namespace quorvel::usage
