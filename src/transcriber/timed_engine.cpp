#include "transcriber/timed_engine.h"

#include "transcriber/vad_driver.h"

namespace quorvel {

Result<Transcription> TimedEngine::transcribe(std::span<const float> samples, std::string_view language) {
  auto started = clock_->monotonic();
  auto result = inner_->transcribe(samples, language);
  control_->record_speed(samples_duration(samples.size()), clock_->monotonic() - started);
  return result;
}

}  // namespace quorvel
