#pragma once
// Loads a whisper ggml model and transcribes one second of a 440 Hz tone the way the program
// calls whisper.cpp: proof that a model file of random weights is one whisper.cpp takes. Header
// only, for test binaries that link whisper.

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <whisper.h>

namespace quorvel::test {

struct ToneRun {
  bool loaded = false;
  int n_audio_layer = 0;
  int n_vocab = 0;
  int full_result = -1;  // whisper_full's answer, 0 on success
  int segments = -1;
};

inline ToneRun transcribe_tone(const std::filesystem::path& model) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  auto cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  ToneRun run;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  if (ctx == nullptr) return run;
  run.loaded = true;
  run.n_audio_layer = whisper_model_n_audio_layer(ctx);
  run.n_vocab = whisper_model_n_vocab(ctx);
  std::vector<float> audio(16000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.max_tokens = 4;
  params.temperature_inc = 0.0f;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_special = false;
  params.print_timestamps = false;
  params.language = "en";
  run.full_result = whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size()));
  run.segments = whisper_full_n_segments(ctx);
  whisper_free(ctx);
  return run;
}

}  // namespace quorvel::test
