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

struct WhisperStateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using WhisperStatePtr = std::unique_ptr<whisper_state, WhisperStateFree>;

class WhisperEngine final : public SpeechEngine {
 public:
  // `state`, when given, is a decoding state of `context` that the engine takes over.
  explicit WhisperEngine(std::shared_ptr<whisper_context> context, WhisperStatePtr state = nullptr)
      : context_(std::move(context)), state_(std::move(state)) {}

  // Beam search; a language set is narrowed by whisper.cpp's language detection before decoding.
  // The engine keeps one decoding state from call to call: building and freeing one a call (tens
  // of megabytes of buffers) left the heap a little larger after every utterance. Nothing of a
  // call's text reaches the next (whisper.cpp decodes without context here), and a call that fails
  // inside whisper.cpp drops the state, so the next one starts from a fresh one.
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override;
  // whisper.cpp looks at the flag between steps of its compute graphs.
  void stop_on(const std::atomic<bool>* flag) override { stop_ = flag; }

 private:
  Result<Transcription> decode(std::span<const float> samples, std::string_view language);

  std::shared_ptr<whisper_context> context_;
  WhisperStatePtr state_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Beam search of 5 with the thresholds the engine decodes with; `language` must outlive the use.
whisper_full_params whisper_decoding_params(const char* language);

// Loads a ggml model file on the CPU; a failure carries whisper.cpp's own complaint.
Result<std::unique_ptr<SpeechEngine>> load_whisper_engine(const std::filesystem::path& file);

// The engine of the selected model: a whisper ggml file or a transducer model folder.
Result<std::unique_ptr<SpeechEngine>> load_engine(Engine engine, const std::filesystem::path& path);

// Routes whisper.cpp's and ggml's log output into the program's log (target
// quorvel_lib::transcriber::whisper). Once per process; later calls do nothing.
void route_whisper_log();

}  // namespace quorvel
