#include "transcriber/parakeet_engine.h"

#include "transcriber/language_setting.h"
#include "transcriber/tdt_decoder.h"
#include "transcriber/token_text.h"

namespace quorvel {

ParakeetResult<std::string> transcribe_samples(ParakeetModel& model, std::span<const float> samples) {
  PARAKEET_TRY(FeatureMatrix features, extract_features(samples, model.features, model.filterbank, model.fft));
  PARAKEET_TRY(std::vector<std::int32_t> tokens, tdt_infer(model, features));
  return tokens_to_text(model.vocabulary, tokens);
}

Result<Transcription> ParakeetEngine::transcribe(std::span<const float> samples, std::string_view language) {
  LanguageSetting setting = parse_language_setting(language);
  auto text = transcribe_samples(model_, samples);
  if (!text) return fail(text.error().to_error().context("parakeet transcribe failed"));
  Transcription out{std::move(*text), std::nullopt};
  if (setting.kind == LanguageSetting::Kind::One) out.language = setting.codes.front();
  return out;
}

Result<std::unique_ptr<SpeechEngine>> load_parakeet_engine(const std::filesystem::path& folder) {
  auto model = load_parakeet_model(folder);
  if (!model) return fail(model.error().to_error().context("parakeet load failed"));
  return std::make_unique<ParakeetEngine>(std::move(*model));
}

}  // namespace quorvel
