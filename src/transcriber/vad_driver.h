#pragma once
// The voice-activity driver: feeds mixed chunks to a session, turns the session's positions into
// wall-clock times and cuts speech that runs for 24 s.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transcriber/vad_session.h"

namespace quorvel {

// One speech segment: 16 kHz mono samples, their duration and the UTC time of the first sample.
struct VadSegment {
  std::vector<float> samples;
  Nanos duration{0};
  SysTime start{};
};

// Confirmed speech of this many samples (24 s) is cut into a segment of its own.
inline constexpr std::size_t kForcedCutSamples = 384'000;

// count / 16000 s, exactly.
inline Nanos samples_duration(std::size_t count) { return Nanos(static_cast<std::int64_t>(count) * 62'500); }

class VadDriver {
 public:
  // Builds every session of the driver: the first one, and a fresh one after a forced cut.
  using SessionFactory = std::function<Result<VadSession>()>;

  // Fails when the first session cannot be made.
  static Result<VadDriver> create(SessionFactory factory, const Clock& clock = system_clock());

  // One mixed chunk and the UTC time it was formed (`run_vad`). The segments it completed, in
  // order. Fails only when the session that replaces a cut one cannot be made; a processing failure
  // is logged and costs this chunk's events.
  Result<std::vector<VadSegment>> run(std::span<const float> samples, SysTime at);

  // The audio stops here and what comes next does not continue it (its device failed): confirmed
  // speech in progress becomes a segment of what was heard, and detection starts afresh, its
  // timeline set anew by the next chunk. Fails only when the fresh session cannot be made.
  Result<std::vector<VadSegment>> cut();

 private:
  VadDriver(SessionFactory factory, VadSession session, const Clock& clock)
      : factory_(std::move(factory)), session_(std::move(session)), clock_(&clock) {}
  VadSegment segment_from_vad_event(std::vector<float> samples, std::uint64_t start_ms) const;
  // Adds the speech in progress, if any, to `segments` and starts a fresh session.
  Result<std::vector<VadSegment>> append_cut(std::vector<VadSegment> segments);

  SessionFactory factory_;
  VadSession session_;
  const Clock* clock_;
  std::uint64_t anchor_ms_ = 0;
  std::uint64_t speech_start_ms_ = 0;
  std::optional<SysTime> anchor_time_;
  std::vector<float> clamped_;
};

}  // namespace quorvel
