#pragma once
// The whisper ggml model file: its 48-byte header and the one rule by which every reader
// recognises a whisper model, the tensor types, and the tensor set whisper.cpp loads.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::uint32_t kGgmlMagic = 0x67676D6C;
inline constexpr std::size_t kGgmlHeaderBytes = 48;
// Where the mel filter block ends and the vocabulary begins.
inline constexpr std::uint64_t kGgmlPrefixBytes80 = 48 + 8 + 80 * 201 * 4;
inline constexpr std::uint64_t kGgmlPrefixBytes128 = 48 + 8 + 128 * 201 * 4;

// What readers keep of a recognised header.
struct GgmlHeaderInfo {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;
  bool operator==(const GgmlHeaderInfo&) const = default;
};

// The first 48 bytes of a whisper ggml model, or nothing.
std::optional<GgmlHeaderInfo> parse_ggml_header(std::string_view bytes);

// Vocabularies larger than the English-only one belong to multilingual models.
inline bool is_multilingual(std::int32_t n_vocab) { return n_vocab > 51864; }

enum class GgmlType : std::int32_t { F32 = 0, F16 = 1, Q5_0 = 6 };

// The ten dimensions of a header, in file order after the magic.
struct WhisperDimensions {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  bool operator==(const WhisperDimensions&) const = default;
};

// One tensor whisper.cpp creates for a model of given dimensions.
struct WhisperTensor {
  // Fastest-varying first, trailing 1s dropped as the file stores them.
  std::vector<std::int64_t> ne;
  // The type whisper.cpp gives it: always f32; the file type's weight type; or that of the
  // convolutions (f32 in an f32 file, else f16).
  enum class Kind { F32, Weight, Conv } kind = Kind::F32;
  // Its place among the model's tensors, 0 … whisper_tensor_count − 1.
  std::uint64_t index = 0;
};

// 11 + 15 per encoder layer + 24 per decoder layer (0 for layer counts below 0).
std::uint64_t whisper_tensor_count(const WhisperDimensions& dims);
// The tensor whisper.cpp creates under `name` (named as it names them: "encoder.blocks.3.mlp.0.weight"),
// or nothing when it creates no such tensor for these dimensions.
std::optional<WhisperTensor> whisper_tensor(const WhisperDimensions& dims, std::string_view name);
// The name of the tensor at `index`.
std::string whisper_tensor_name(const WhisperDimensions& dims, std::uint64_t index);

// Every tensor whisper.cpp creates for these dimensions, by name, with its ggml dimensions.
std::map<std::string, std::vector<std::int64_t>, std::less<>> whisper_tensor_set(const WhisperDimensions& dims);

}  // namespace quorvel
