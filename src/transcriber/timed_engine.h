#pragma once
// The timing wrapper the pipeline puts around every engine it loads: each call's audio length and
// wall time go to the transcriber's control record.

#include <memory>

#include "common/clock.h"
#include "transcriber/speech_engine.h"
#include "transcriber/transcriber_control.h"

namespace quorvel {

class TimedEngine final : public SpeechEngine {
 public:
  TimedEngine(std::unique_ptr<SpeechEngine> inner, std::shared_ptr<TranscriberControl> control,
              const Clock& clock = system_clock())
      : inner_(std::move(inner)), control_(std::move(control)), clock_(&clock) {}

  // The inner engine's answer, unchanged; a failed call is measured too.
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override;
  void stop_on(const std::atomic<bool>* flag) override { inner_->stop_on(flag); }

 private:
  std::unique_ptr<SpeechEngine> inner_;
  std::shared_ptr<TranscriberControl> control_;
  const Clock* clock_;
};

}  // namespace quorvel
