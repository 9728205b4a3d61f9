#pragma once
// The whisper engine: ggml whisper models run by whisper.cpp, and the engine loader that picks
// between it and the transducer engine.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "models/model.h"
#include "transcriber/speech_engine.h"

#include <whisper.h>

namespace quorvel {

class WhisperEngine final : public SpeechEngine {
 public:
  explicit WhisperEngine(std::shared_ptr<whisper_context> context) : context_(std::move(context)) {}

  // Beam search over a decoding state of its own; a language set is narrowed by whisper.cpp's
  // language detection before decoding. The state's buffers (tens to hundreds of megabytes) are
  // freed at the end of the call and their pages handed back to the system, so that building
  // and freeing one an utterance does not leave the heap a little larger each time.
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override;
  // whisper.cpp looks at the flag between steps of its compute graphs.
  void stop_on(const std::atomic<bool>* flag) override { stop_ = flag; }

 private:
  Result<Transcription> decode(std::span<const float> samples, std::string_view language);

  std::shared_ptr<whisper_context> context_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Beam search of 5 with the thresholds the engine decodes with, on `threads` threads; `language`
// must outlive the use.
whisper_full_params whisper_decoding_params(const char* language, int threads);

// Loads a ggml model file on the CPU; a failure carries whisper.cpp's own complaint.
Result<std::unique_ptr<SpeechEngine>> load_whisper_engine(const std::filesystem::path& file);

// The engine of the selected model: a whisper ggml file or a transducer model folder.
Result<std::unique_ptr<SpeechEngine>> load_engine(Engine engine, const std::filesystem::path& path);

// Routes whisper.cpp's and ggml's log output into the program's log (target
// quorvel_lib::transcriber::whisper). Once per process; later calls do nothing.
void route_whisper_log();

}  // namespace quorvel
