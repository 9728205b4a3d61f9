#pragma once
// How fast a model transcribes: seconds of computing per second of audio. The answer of the
// speed test and of the live speed meter. Header-only, so that the transcriber can report it
// without linking model management.

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/json.h"

namespace quorvel {

struct SpeedResult {
  float real_time_factor = 0.0f;
  float audio_secs = 0.0f;
  // The transcription did not finish within the speed test's cap: the factor is a lower bound.
  bool timed_out = false;
  bool operator==(const SpeedResult&) const = default;
};

// The double whose shortest text is the float's shortest text, so that JSON shows 0.2878 and
// not the float's binary value.
inline double shortest_double(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// {"real_time_factor", "audio_secs", "timed_out"}.
inline json::Json to_json(const SpeedResult& speed) {
  json::Json out = json::Json::object();
  out["real_time_factor"] = shortest_double(speed.real_time_factor);
  out["audio_secs"] = shortest_double(speed.audio_secs);
  out["timed_out"] = speed.timed_out;
  return out;
}

inline std::string speed_result_json(const SpeedResult& speed) { return json::compact(to_json(speed)); }

}  // namespace quorvel
