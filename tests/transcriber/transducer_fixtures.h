#pragma once
// Fixtures for the transducer tests: scratch folders, the tiny model generator, the numpy
// feature reference and espeak-ng speech, each reporting why it cannot run here.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Empty when the tool is there; otherwise the reason to skip.
std::optional<std::string> missing_python_onnx();
std::optional<std::string> missing_speech_tools();

// Writes a tiny model folder with the generator's variant (see make_transducer_model.py).
void make_transducer_model(const std::filesystem::path& folder, const std::string& variant = "scripted",
                           const std::string& extra_args = "");

// The numpy reference features of `samples` (frames × 128, row-major).
std::vector<float> reference_features(std::span<const float> samples, const std::filesystem::path& scratch);

// English speech from espeak-ng, resampled by sox to 16 kHz mono floats.
std::vector<float> espeak_speech(const std::string& text, const std::filesystem::path& scratch);

void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace quorvel::testing
