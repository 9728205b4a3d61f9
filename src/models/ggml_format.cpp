#include "models/ggml_format.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace quorvel {
namespace {

std::int32_t i32_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return static_cast<std::int32_t>(v);
}

// The tensors of one layer, in whisper.cpp's order of creation; a decoder layer adds the
// cross-attention ones.
enum class LayerShape { Vector, Wide, Square, Up, Down };
struct LayerTensor {
  std::string_view suffix;
  LayerShape shape;
  WhisperTensor::Kind kind;
};
constexpr WhisperTensor::Kind kF32 = WhisperTensor::Kind::F32;
constexpr WhisperTensor::Kind kWeight = WhisperTensor::Kind::Weight;
constexpr LayerTensor kLayerTensors[] = {
    {"mlp_ln.weight", LayerShape::Vector, kF32},       {"mlp_ln.bias", LayerShape::Vector, kF32},
    {"mlp.0.weight", LayerShape::Up, kWeight},         {"mlp.0.bias", LayerShape::Wide, kF32},
    {"mlp.2.weight", LayerShape::Down, kWeight},       {"mlp.2.bias", LayerShape::Vector, kF32},
    {"attn_ln.weight", LayerShape::Vector, kF32},      {"attn_ln.bias", LayerShape::Vector, kF32},
    {"attn.query.weight", LayerShape::Square, kWeight}, {"attn.query.bias", LayerShape::Vector, kF32},
    {"attn.key.weight", LayerShape::Square, kWeight},  {"attn.value.weight", LayerShape::Square, kWeight},
    {"attn.value.bias", LayerShape::Vector, kF32},     {"attn.out.weight", LayerShape::Square, kWeight},
    {"attn.out.bias", LayerShape::Vector, kF32},
    // Decoder layers only.
    {"cross_attn_ln.weight", LayerShape::Vector, kF32}, {"cross_attn_ln.bias", LayerShape::Vector, kF32},
    {"cross_attn.query.weight", LayerShape::Square, kWeight}, {"cross_attn.query.bias", LayerShape::Vector, kF32},
    {"cross_attn.key.weight", LayerShape::Square, kWeight}, {"cross_attn.value.weight", LayerShape::Square, kWeight},
    {"cross_attn.value.bias", LayerShape::Vector, kF32}, {"cross_attn.out.weight", LayerShape::Square, kWeight},
    {"cross_attn.out.bias", LayerShape::Vector, kF32},
};
constexpr std::uint64_t kEncoderLayerTensors = 15;
constexpr std::uint64_t kDecoderLayerTensors = 24;

constexpr std::string_view kFixedNames[] = {
    "encoder.positional_embedding", "encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight",
    "encoder.conv2.bias", "encoder.ln_post.weight", "encoder.ln_post.bias", "decoder.positional_embedding",
    "decoder.token_embedding.weight", "decoder.ln.weight", "decoder.ln.bias"};

WhisperTensor fixed_tensor(const WhisperDimensions& d, std::uint64_t index) {
  const std::int64_t audio = d.n_audio_state, text = d.n_text_state;
  switch (index) {
    case 0: return {{audio, d.n_audio_ctx}, kF32, index};
    case 1: return {{3, d.n_mels, audio}, WhisperTensor::Kind::Conv, index};
    case 2: return {{1, audio}, kF32, index};
    case 3: return {{3, audio, audio}, WhisperTensor::Kind::Conv, index};
    case 4: return {{1, audio}, kF32, index};
    case 5: return {{audio}, kF32, index};
    case 6: return {{audio}, kF32, index};
    case 7: return {{text, d.n_text_ctx}, kF32, index};
    case 8: return {{text, d.n_vocab}, kWeight, index};
    default: return {{text}, kF32, index};
  }
}

WhisperTensor layer_tensor(std::int64_t n, const LayerTensor& t, std::uint64_t index) {
  switch (t.shape) {
    case LayerShape::Vector: return {{n}, t.kind, index};
    case LayerShape::Wide: return {{4 * n}, t.kind, index};
    case LayerShape::Square: return {{n, n}, t.kind, index};
    case LayerShape::Up: return {{n, 4 * n}, t.kind, index};
    case LayerShape::Down: return {{4 * n, n}, t.kind, index};
  }
  return {};
}

// A layer number as whisper.cpp writes it: decimal, no sign, no leading zero.
std::optional<std::uint64_t> layer_number(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<GgmlHeaderInfo> parse_ggml_header(std::string_view bytes) {
  if (bytes.size() < kGgmlHeaderBytes) return std::nullopt;
  if (static_cast<std::uint32_t>(i32_at(bytes, 0)) != kGgmlMagic) return std::nullopt;
  GgmlHeaderInfo info{i32_at(bytes, 4), i32_at(bytes, 12), i32_at(bytes, 20),
                      i32_at(bytes, 36), i32_at(bytes, 40), i32_at(bytes, 44)};
  if (info.n_vocab <= 50000 || info.n_audio_layer <= 0 || info.n_text_layer <= 0) return std::nullopt;
  if (info.n_mels != 80 && info.n_mels != 128) return std::nullopt;
  return info;
}

std::uint64_t whisper_tensor_count(const WhisperDimensions& d) {
  auto layers = [](std::int32_t n) { return static_cast<std::uint64_t>(std::max(n, 0)); };
  return std::size(kFixedNames) + kEncoderLayerTensors * layers(d.n_audio_layer) +
         kDecoderLayerTensors * layers(d.n_text_layer);
}

std::optional<WhisperTensor> whisper_tensor(const WhisperDimensions& d, std::string_view name) {
  for (std::uint64_t i = 0; i < std::size(kFixedNames); ++i) {
    if (kFixedNames[i] == name) return fixed_tensor(d, i);
  }
  const bool encoder = name.starts_with("encoder.blocks.");
  if (!encoder && !name.starts_with("decoder.blocks.")) return std::nullopt;
  name.remove_prefix(std::string_view("encoder.blocks.").size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto layer = layer_number(name.substr(0, dot));
  const std::int32_t layers = encoder ? d.n_audio_layer : d.n_text_layer;
  if (!layer || layers <= 0 || *layer >= static_cast<std::uint64_t>(layers)) return std::nullopt;
  const std::string_view suffix = name.substr(dot + 1);
  const std::uint64_t per_layer = encoder ? kEncoderLayerTensors : kDecoderLayerTensors;
  for (std::uint64_t k = 0; k < per_layer; ++k) {
    if (kLayerTensors[k].suffix != suffix) continue;
    std::uint64_t index = std::size(kFixedNames) + *layer * per_layer + k;
    if (!encoder) index += kEncoderLayerTensors * static_cast<std::uint64_t>(std::max(d.n_audio_layer, 0));
    return layer_tensor(encoder ? d.n_audio_state : d.n_text_state, kLayerTensors[k], index);
  }
  return std::nullopt;
}

std::string whisper_tensor_name(const WhisperDimensions& d, std::uint64_t index) {
  if (index < std::size(kFixedNames)) return std::string(kFixedNames[index]);
  index -= std::size(kFixedNames);
  const std::uint64_t encoder_tensors = kEncoderLayerTensors * static_cast<std::uint64_t>(std::max(d.n_audio_layer, 0));
  if (index < encoder_tensors) {
    return fmt::format("encoder.blocks.{}.{}", index / kEncoderLayerTensors, kLayerTensors[index % kEncoderLayerTensors].suffix);
  }
  index -= encoder_tensors;
  return fmt::format("decoder.blocks.{}.{}", index / kDecoderLayerTensors, kLayerTensors[index % kDecoderLayerTensors].suffix);
}

std::map<std::string, std::vector<std::int64_t>, std::less<>> whisper_tensor_set(const WhisperDimensions& d) {
  std::map<std::string, std::vector<std::int64_t>, std::less<>> set;
  for (std::uint64_t i = 0; i < whisper_tensor_count(d); ++i) {
    auto name = whisper_tensor_name(d, i);
    set[name] = whisper_tensor(d, name)->ne;
  }
  return set;
}

}  // namespace quorvel
