#include "transcriber/vad_driver.h"

#include <algorithm>

#include "common/log.h"

namespace quorvel {

namespace {
constexpr const char* kVadDriverLog = "quorvel_lib::transcriber::vad";
}  // namespace

Result<VadDriver> VadDriver::create(SessionFactory factory, const Clock& clock) {
  TRY(VadSession session, factory());
  return VadDriver(std::move(factory), std::move(session), clock);
}

VadSegment VadDriver::segment_from_vad_event(std::vector<float> samples, std::uint64_t start_ms) const {
  SysTime base = anchor_time_ ? *anchor_time_ : clock_->now();
  auto offset = std::chrono::milliseconds(static_cast<std::int64_t>(start_ms) - static_cast<std::int64_t>(anchor_ms_));
  VadSegment segment;
  segment.duration = samples_duration(samples.size());
  segment.start = base + offset;
  segment.samples = std::move(samples);
  return segment;
}

Result<std::vector<VadSegment>> VadDriver::run(std::span<const float> samples, SysTime at) {
  if (!session_.is_speech()) {
    // `at` was read once the chunk was formed: its first sample is a chunk's length older.
    anchor_time_ = at - samples_duration(samples.size());
    anchor_ms_ = static_cast<std::uint64_t>(session_.audio_duration().count() / 1'000'000);
  }
  clamped_.assign(samples.begin(), samples.end());
  for (float& s : clamped_) s = std::clamp(s, -1.0f, 1.0f);

  std::vector<VadSegment> segments;
  auto events = session_.process(clamped_);
  if (!events) {
    log::warn(kVadDriverLog, "silero vad: {}", events.error().what());
    return segments;
  }
  for (VadEvent& event : *events) {
    if (event.kind == VadEvent::Kind::SpeechStart) {
      speech_start_ms_ = event.start_ms;
    } else {
      segments.push_back(segment_from_vad_event(std::move(event.samples), event.start_ms));
    }
  }
  if (session_.is_speech() && session_.current_speech_len() >= kForcedCutSamples) {
    return append_cut(std::move(segments));
  }
  return segments;
}

Result<std::vector<VadSegment>> VadDriver::cut() { return append_cut({}); }

Result<std::vector<VadSegment>> VadDriver::append_cut(std::vector<VadSegment> segments) {
  if (session_.is_speech()) {
    segments.push_back(segment_from_vad_event(session_.current_speech(), speech_start_ms_));
  }
  TRY(session_, factory_());
  anchor_time_.reset();
  return segments;
}

}  // namespace quorvel
