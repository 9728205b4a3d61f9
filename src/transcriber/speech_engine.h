#pragma once
// The one interface through which the transcriber reaches a speech model.

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

struct Transcription {
  std::string text;                     // possibly empty
  std::optional<std::string> language;  // a language code, when the engine knows it
  bool operator==(const Transcription&) const = default;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Transcribes 16 kHz mono samples of any length. `language` is the language-setting text exactly
  // as configured ("auto", one code or a comma-separated list); each engine parses it itself.
  // Nothing is kept from one call to the next apart from the loaded model.
  virtual Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) = 0;
  // Once `flag` is raised (the program quits), a call that can give up midway does so and fails:
  // a long decode must not hold the quit. `flag` outlives the engine. Engines that cannot stop
  // midway ignore it.
  virtual void stop_on(const std::atomic<bool>* /*flag*/) {}
};

}  // namespace quorvel
