#include "models/ggml_format.h"

#include <cstring>

#include <fmt/format.h>

namespace quorvel {
namespace {

std::int32_t i32_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return static_cast<std::int32_t>(v);
}

void add_block(std::map<std::string, std::vector<std::int64_t>, std::less<>>& set, const std::string& prefix,
               std::int64_t n, bool cross) {
  const std::vector<std::int64_t> square{n, n}, vec{n};
  static constexpr const char* kAttention[] = {"attn", "cross_attn"};
  for (std::size_t k = 0; k < (cross ? 2u : 1u); ++k) {
    const std::string a = prefix + kAttention[k];
    set[a + ".query.weight"] = square;
    set[a + ".query.bias"] = vec;
    set[a + ".key.weight"] = square;
    set[a + ".value.weight"] = square;
    set[a + ".value.bias"] = vec;
    set[a + ".out.weight"] = square;
    set[a + ".out.bias"] = vec;
    set[a + "_ln.weight"] = vec;
    set[a + "_ln.bias"] = vec;
  }
  set[prefix + "mlp_ln.weight"] = vec;
  set[prefix + "mlp_ln.bias"] = vec;
  set[prefix + "mlp.0.weight"] = {n, 4 * n};
  set[prefix + "mlp.0.bias"] = {4 * n};
  set[prefix + "mlp.2.weight"] = {4 * n, n};
  set[prefix + "mlp.2.bias"] = vec;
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

std::map<std::string, std::vector<std::int64_t>, std::less<>> whisper_tensor_set(const WhisperDimensions& d) {
  std::map<std::string, std::vector<std::int64_t>, std::less<>> set;
  const std::int64_t audio = d.n_audio_state, text = d.n_text_state;
  set["encoder.positional_embedding"] = {audio, d.n_audio_ctx};
  set["encoder.conv1.weight"] = {3, d.n_mels, audio};
  set["encoder.conv1.bias"] = {1, audio};
  set["encoder.conv2.weight"] = {3, audio, audio};
  set["encoder.conv2.bias"] = {1, audio};
  set["encoder.ln_post.weight"] = {audio};
  set["encoder.ln_post.bias"] = {audio};
  set["decoder.positional_embedding"] = {text, d.n_text_ctx};
  set["decoder.token_embedding.weight"] = {text, d.n_vocab};
  set["decoder.ln.weight"] = {text};
  set["decoder.ln.bias"] = {text};
  for (std::int32_t i = 0; i < d.n_audio_layer; ++i) add_block(set, fmt::format("encoder.blocks.{}.", i), audio, false);
  for (std::int32_t i = 0; i < d.n_text_layer; ++i) add_block(set, fmt::format("decoder.blocks.{}.", i), text, true);
  return set;
}

}  // namespace quorvel
