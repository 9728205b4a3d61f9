#pragma once
// Fixtures for the transcriber tests: the tiny model generators, the numpy feature reference and
// espeak-ng speech, each reporting why it cannot run here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::test {

// Empty when the tools are there; otherwise the reason to skip.
std::optional<std::string> missing_python_onnx();
std::optional<std::string> missing_speech_tools();

// Writes a tiny model folder with one of the generator's variants (see make_transducer_model.py).
void make_transducer_model(const std::filesystem::path& folder, const std::string& variant = "scripted");

// Writes a tiny speaker-segmentation network (see make_segmentation_model.py).
void make_segmentation_model(const std::filesystem::path& file, const std::string& variant = "scripted");

// The numpy reference features of `samples` (frames × 128, row-major).
std::vector<float> reference_features(std::span<const float> samples, const std::filesystem::path& scratch);

// English speech from espeak-ng in `voice`, resampled by sox to 16 kHz mono floats.
std::vector<float> espeak_speech(const std::string& text, const std::filesystem::path& scratch,
                                 const std::string& voice = "en");

// Where the sound is: the first sample louder than 0.02 and the one just after the last such.
struct LoudSpan {
  std::size_t onset = 0;
  std::size_t offset = 0;
};
LoudSpan loud_span(std::span<const float> speech);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace quorvel::test
