#pragma once
// The transducer speech engine: a loaded transducer model behind the SpeechEngine interface.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "transcriber/parakeet_model.h"
#include "transcriber/speech_engine.h"

namespace quorvel {

// Features, encoder, greedy decoding and token-to-text over one buffer of 16 kHz mono samples.
ParakeetResult<std::string> transcribe_samples(ParakeetModel& model, std::span<const float> samples);

class ParakeetEngine final : public SpeechEngine {
 public:
  explicit ParakeetEngine(ParakeetModel model) : model_(std::move(model)) {}

  // The model is told no language; the result names one only when the setting names exactly one.
  // Failures read "parakeet transcribe failed: " and the model error.
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override;

 private:
  ParakeetModel model_;
};

// The transducer branch of engine loading: the model in `folder`, or the error "parakeet load
// failed: " and the model error.
Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& folder);

}  // namespace quorvel
