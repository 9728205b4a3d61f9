#pragma once
// Writes whisper models in ggml format with random weights, for tests that need whisper.cpp to load
// and run a model of a real layout without real weights.

#include <cstdint>
#include <filesystem>
#include <optional>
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
// The smallest layout whisper.cpp loads and runs: an English vocabulary, a width of 8 with two
// heads, one layer each (a file of about a megabyte).
inline WhisperDims micro_dims() {
  WhisperDims d;
  d.n_vocab = 51864;
  d.n_audio_state = d.n_text_state = 8;
  d.n_audio_head = d.n_text_head = 2;
  d.n_audio_layer = d.n_text_layer = 1;
  return d;
}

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
  std::vector<float> filters;  // rows × 201, the rows written as the block's n_mel
  std::vector<std::string> tokens;
  std::vector<GgmlTensorRecord> tensors;
  std::string trailing;             // written after the last tensor
  std::optional<std::size_t> size;  // the file cut to this many bytes
};
bool write_ggml_model(const std::filesystem::path& path, const GgmlModelFile& model);
std::string ggml_model_bytes(const GgmlModelFile& model);
// The model write_random_ggml_model writes, in memory.
GgmlModelFile random_ggml_model(const WhisperDims& dims, std::uint64_t seed = 1, std::int32_t n_words = 50257);
// A sound model of the micro layout with a thousand words; seeds give different weights.
inline GgmlModelFile micro_model(std::uint64_t seed = 7) { return random_ggml_model(micro_dims(), seed, 1000); }
// The bytes of `count` values of a tensor record: f32 or f16 (type 0 or 1), drawn from `rng`.
std::string random_tensor_data(std::size_t count, std::int32_t type, WeightRng& rng, float scale);

// Model files made from a sound micro model by one change each, with the reason the whole-file
// check gives: first those whisper.cpp 1.9.1 crashes or aborts on, then those it reads out of
// bounds or runs on by luck, then those it refuses itself, less clearly.
struct HostileGgmlModel {
  std::string what;
  std::string reason;
  GgmlModelFile file;
};
std::vector<HostileGgmlModel> hostile_ggml_models();

}  // namespace quorvel::test
