#include "transcriber/whisper_engine.h"

#include <algorithm>
#include <exception>

#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode_text.h"
#include "models/ggml_model_file.h"
#include "transcriber/decode_threads.h"
#include "transcriber/language_setting.h"
#include "transcriber/parakeet_engine.h"

namespace quorvel {

namespace {

constexpr const char* kWhisperEngineLog = "quorvel_lib::transcriber::whisper";

// While a model loads on this thread, whisper.cpp's last error line is kept here so the failure
// can say what whisper.cpp said.
thread_local std::string* captured_error = nullptr;

void forward_whisper_log(ggml_log_level level, const char* text, void*) {
  std::string_view message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  if (message.empty()) return;
  log::Level ours = log::Level::Trace;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: ours = log::Level::Error; break;
    case GGML_LOG_LEVEL_WARN: ours = log::Level::Warn; break;
    case GGML_LOG_LEVEL_INFO: ours = log::Level::Debug; break;
    default: break;
  }
  // The first complaint names the cause; later ones only say that loading failed.
  if (level == GGML_LOG_LEVEL_ERROR && captured_error != nullptr && captured_error->empty()) {
    *captured_error = std::string(message);
  }
  log::log(ours, kWhisperEngineLog, "{}", message);
}

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using StatePtr = std::unique_ptr<whisper_state, StateFree>;


// whisper.cpp's id of a language code or name, found without whisper_lang_id, which logs an
// error for every unknown code (once per segment here).
std::optional<int> known_language(const std::string& code) {
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    const char* short_name = whisper_lang_str(id);
    const char* full_name = whisper_lang_str_full(id);
    if ((short_name && code == short_name) || (full_name && code == full_name)) return id;
  }
  return std::nullopt;
}

Result<std::string> usable_code(const std::string& code) {
  if (code.find('\0') != std::string::npos) return fail("language code contains a NUL character");
  return code;
}

// The listed language whisper.cpp finds most likely; the first listed wins a tie.
Result<std::string> detect_among(whisper_context* ctx, whisper_state* state, std::span<const float> samples,
                                 const std::vector<std::string>& codes, int threads) {
  std::vector<std::pair<int, const std::string*>> candidates;
  for (const std::string& code : codes) {
    if (code.find('\0') != std::string::npos) continue;
    if (auto id = known_language(code)) candidates.emplace_back(*id, &code);
  }
  if (candidates.empty()) return usable_code(codes.front());
  if (whisper_pcm_to_mel_with_state(ctx, state, samples.data(), static_cast<int>(samples.size()), threads) != 0) {
    return fail("whisper.cpp could not compute the spectrogram for language detection");
  }
  std::vector<float> probs(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
  if (whisper_lang_auto_detect_with_state(ctx, state, 0, threads, probs.data()) < 0) {
    return fail("whisper.cpp language detection failed");
  }
  auto best = candidates.front();
  for (const auto& candidate : candidates) {
    if (probs[static_cast<std::size_t>(candidate.first)] > probs[static_cast<std::size_t>(best.first)]) best = candidate;
  }
  return std::string(whisper_lang_str(best.first));
}

}  // namespace

void route_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(forward_whisper_log, nullptr); });
}

whisper_full_params whisper_decoding_params(const char* language, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.beam_search.beam_size = 5;
  params.beam_search.patience = 1.0f;
  params.language = language;
  params.n_threads = threads;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.max_initial_ts = 1.0f;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.55f;
  return params;
}

Result<Transcription> WhisperEngine::transcribe(std::span<const float> samples, std::string_view language) {
  // whisper.cpp throws where a model lacks what it takes for granted (a token it looks up by
  // text), and allocates as it goes: either fails this transcription, never the program.
  Result<Transcription> result;
  try {
    result = decode(samples, language);
  } catch (const std::exception& e) {
    result = failf("whisper.cpp failed to transcribe: {}", e.what());
  }
  // The decoding state is gone; its pages go back to the system instead of staying in the heap,
  // where the next state's buffers would not always fit.
  ::malloc_trim(0);
  return result;
}

Result<Transcription> WhisperEngine::decode(std::span<const float> samples, std::string_view language) {
  whisper_context* ctx = context_.get();
  StatePtr owned(whisper_init_state(ctx));
  if (!owned) return fail("whisper.cpp could not create a decoding state");
  whisper_state* state = owned.get();

  const int threads = decode_threads();
  LanguageSetting setting = parse_language_setting(language);
  std::string chosen = "auto";
  if (setting.kind == LanguageSetting::Kind::One) {
    TRY(chosen, usable_code(setting.codes.front()));
  } else if (setting.kind == LanguageSetting::Kind::Set) {
    TRY(chosen, detect_among(ctx, state, samples, setting.codes, threads));
  }

  whisper_full_params params = whisper_decoding_params(chosen.c_str(), threads);
  if (stop_) {
    params.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(stop_);
  }
  int status = whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
  if (status != 0 && stop_ && stop_->load()) return fail("the decode was stopped: the program quits");
  if (status != 0) return failf("whisper.cpp failed to transcribe (status {})", status);

  std::string text;
  int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* piece = whisper_full_get_segment_text_from_state(state, i);
    std::string_view view = piece ? piece : "";
    if (!is_valid_utf8(view)) return failf("whisper.cpp returned segment {} as text that is not UTF-8", i);
    text += view;
  }
  Transcription out{std::string(trim_white_space(text)), std::nullopt};

  if (setting.kind == LanguageSetting::Kind::Auto) {
    int id = whisper_full_lang_id_from_state(state);
    const char* code = id >= 0 ? whisper_lang_str(id) : nullptr;
    if (code != nullptr) out.language = code;
  } else {
    out.language = chosen;
  }
  return out;
}

Result<std::unique_ptr<SpeechEngine>> load_whisper_engine(const std::filesystem::path& file) {
  route_whisper_log();
  const std::string failed = fmt::format("failed to load whisper model {}", file.string());
  // whisper.cpp trusts the file it reads; one it would crash or abort on is refused before.
  if (auto checked = check_ggml_model_file(file); !checked) return fail(Error(failed, checked.error()));
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  std::string complaint;
  captured_error = &complaint;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(file.c_str(), params);
  captured_error = nullptr;
  if (ctx == nullptr) {
    Error error(failed);
    if (!complaint.empty()) error = Error(error.message(), Error(complaint));
    return fail(std::move(error));
  }
  std::shared_ptr<whisper_context> context(ctx, whisper_free);
  // A decoding state builds every graph of the model once, so a shape whisper.cpp cannot compute
  // with stops the load (in the trial child, where a load is tried first) rather than the first
  // transcription.
  if (StatePtr probe(whisper_init_state(ctx)); !probe) {
    return fail(Error(failed, Error("whisper.cpp could not create a decoding state")));
  }
  return std::make_unique<WhisperEngine>(std::move(context));
}

Result<std::unique_ptr<SpeechEngine>> load_engine(Engine engine, const std::filesystem::path& path) {
  if (engine == Engine::Parakeet) return load_parakeet_engine(path);
  return load_whisper_engine(path);
}

}  // namespace quorvel
