#pragma once
// usage.json: the salt of span references, the counts gathered since the last report (the
// bucket), the onboarding run in progress and the last update version offered. Written as one
// compact ASCII-only object with its four keys in a fixed order; read strictly (a repeated key, a
// wrong type, a bucket without "day" or a count past 32 bits make the whole file unreadable).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel::usage {

using CountMap = std::map<std::string, std::uint32_t>;

struct Bucket {
  std::string day;  // YYYY-MM-DD, local, when the bucket was started
  double running_s = 0.0;
  double transcribed_s = 0.0;
  std::uint32_t pauses = 0;
  std::uint32_t docs_opened = 0;
  std::uint32_t model_benchmarks = 0;
  CountMap agent_sessions;
  std::uint32_t mcp_http_connections = 0;
  CountMap mcp_http_tools;
  std::uint32_t mcp_stdio_connections = 0;
  CountMap mcp_stdio_tools;
  bool operator==(const Bucket&) const = default;
};

// A fresh bucket of that day: every number zero, every map empty.
inline Bucket fresh_bucket(std::string day) { return Bucket{.day = std::move(day)}; }
bool bucket_is_empty(const Bucket& bucket);

// What a closed bucket reports inside the four application events.
struct DayStats {
  std::string day;
  bool recovered = false;
  std::uint32_t running_min = 0;
  std::uint32_t transcribed_min = 0;
  std::uint32_t pauses = 0;
  std::uint32_t docs_opened = 0;
  std::uint32_t model_benchmarks = 0;
  CountMap agent_sessions;
  std::uint32_t mcp_http_connections = 0;
  CountMap mcp_http_tools;
  std::uint32_t mcp_stdio_connections = 0;
  CountMap mcp_stdio_tools;
};
DayStats day_to_stats(const Bucket& bucket, bool recovered);
// Appends the statistics' keys to an event object; "recovered" only when set.
void write_day_stats(const DayStats& stats, json::Json& out);

// Seconds as whole minutes: halves away from zero, within 0 … 4294967295.
std::uint32_t whole_minutes(double seconds);

struct OnboardingRun {
  std::string id;
  std::int64_t started_ms = 0;
  std::uint8_t step = 0;  // kOnboardingStep
  std::uint8_t busy = 0;  // kOnboardingBusy
  bool operator==(const OnboardingRun&) const = default;
};

struct UsageFile {
  std::string salt;
  Bucket bucket;
  std::optional<OnboardingRun> onboarding;
  std::optional<std::string> offered_version;
  bool operator==(const UsageFile&) const = default;
};

// The readers that json::read_struct's field tables find for these records (a null onboarding
// reads as none).
Result<void> read_value(const json::Json& v, Bucket& out);
Result<void> read_value(const json::Json& v, OnboardingRun& out);

Result<UsageFile> parse_usage_file(std::string_view text);
std::string usage_file_text(const UsageFile& file);

// Compact JSON with every non-ASCII character escaped, so that a line never depends on how a
// reader decodes bytes.
std::string ascii_json(const json::Json& value);

}  // namespace quorvel::usage
