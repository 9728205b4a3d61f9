#pragma once
// Writes whisper models in ggml format with random weights, for tests that need whisper.cpp to load
// and run a model of a real layout without real weights.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::test {

struct WhisperDims {
  std::int32_t n_vocab = 51865;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 384;
  std::int32_t n_audio_head = 6;
  std::int32_t n_audio_layer = 4;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 384;
  std::int32_t n_text_head = 6;
  std::int32_t n_text_layer = 4;
  std::int32_t n_mels = 80;
};

// The seeded generator of the random weights (splitmix64).
struct WeightRng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }
};

// The layout of the "tiny" whisper model.
inline WhisperDims tiny_dims() { return WhisperDims{}; }

struct GgmlTensorSpec {
  std::string name;
  std::vector<std::int32_t> ne;  // ggml order: the fastest-varying dimension first
  bool f16 = false;              // else f32
};

// Every tensor whisper.cpp expects for these dimensions, in the order written.
std::vector<GgmlTensorSpec> whisper_tensor_layout(const WhisperDims& dims);

// Writes a model file: header, mel filters, a vocabulary of `n_words` made-up tokens and every
// tensor with weights drawn from a seeded generator (layer norms 1, biases small). 2-D weight
// matrices are f16, everything else f32, as the ggml "f16" file type stores them.
bool write_random_ggml_model(const std::filesystem::path& path, const WhisperDims& dims,
                             std::uint64_t seed = 1, std::int32_t n_words = 50257);

// IEEE half from float, rounding to nearest even.
std::uint16_t fp32_to_fp16(float value);
// IEEE half to float, exact.
float fp16_to_fp32(std::uint16_t bits);

// A whisper ggml file spelled out: the header's dimensions and file type, the mel filter block,
// the vocabulary as raw bytes and every tensor record in file order.
struct GgmlTensorRecord {
  std::string name;
  std::vector<std::int32_t> ne;
  std::int32_t type = 0;  // 0 f32, 1 f16, 6 q5_0
  std::string data;
};
struct GgmlModelFile {
  WhisperDims dims;
  std::int32_t ftype = 1;
  std::vector<float> filters;  // n_mels × 201
  std::vector<std::string> tokens;
  std::vector<GgmlTensorRecord> tensors;
};
bool write_ggml_model(const std::filesystem::path& path, const GgmlModelFile& model);

}  // namespace quorvel::test
