#include "support/ggml_tiny_writer.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace quorvel::test {
namespace {

struct SplitMix {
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

void put_i32(std::ofstream& out, std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

void block_layout(std::vector<GgmlTensorSpec>& t, const std::string& prefix, std::int32_t n, bool cross) {
  auto add = [&](const std::string& name, std::vector<std::int32_t> ne, bool f16) {
    t.push_back({prefix + name, std::move(ne), f16});
  };
  add("attn.query.weight", {n, n}, true);
  add("attn.query.bias", {n}, false);
  add("attn.key.weight", {n, n}, true);
  add("attn.value.weight", {n, n}, true);
  add("attn.value.bias", {n}, false);
  add("attn.out.weight", {n, n}, true);
  add("attn.out.bias", {n}, false);
  add("attn_ln.weight", {n}, false);
  add("attn_ln.bias", {n}, false);
  if (cross) {
    add("cross_attn.query.weight", {n, n}, true);
    add("cross_attn.query.bias", {n}, false);
    add("cross_attn.key.weight", {n, n}, true);
    add("cross_attn.value.weight", {n, n}, true);
    add("cross_attn.value.bias", {n}, false);
    add("cross_attn.out.weight", {n, n}, true);
    add("cross_attn.out.bias", {n}, false);
    add("cross_attn_ln.weight", {n}, false);
    add("cross_attn_ln.bias", {n}, false);
  }
  add("mlp.0.weight", {n, 4 * n}, true);
  add("mlp.0.bias", {4 * n}, false);
  add("mlp.2.weight", {4 * n, n}, true);
  add("mlp.2.bias", {n}, false);
  add("mlp_ln.weight", {n}, false);
  add("mlp_ln.bias", {n}, false);
}

}  // namespace

std::uint16_t fp32_to_fp16(float value) {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  std::uint32_t sign = (x >> 16) & 0x8000;
  std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mant = x & 0x7FFFFF;
  if (((x >> 23) & 0xFF) == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00 | (mant ? 0x200 : 0));
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
  if (exp <= 0) {
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000;
    std::uint32_t shift = static_cast<std::uint32_t>(14 - exp);
    std::uint32_t half = mant >> shift;
    std::uint32_t rem = mant & ((1u << shift) - 1);
    std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  std::uint32_t rem = mant & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;  // may carry into the exponent: correct
  return static_cast<std::uint16_t>(half);
}

std::vector<GgmlTensorSpec> whisper_tensor_layout(const WhisperDims& d) {
  std::vector<GgmlTensorSpec> t;
  t.push_back({"encoder.positional_embedding", {d.n_audio_state, d.n_audio_ctx}, false});
  t.push_back({"encoder.conv1.weight", {3, d.n_mels, d.n_audio_state}, true});
  t.push_back({"encoder.conv1.bias", {1, d.n_audio_state}, false});
  t.push_back({"encoder.conv2.weight", {3, d.n_audio_state, d.n_audio_state}, true});
  t.push_back({"encoder.conv2.bias", {1, d.n_audio_state}, false});
  for (int i = 0; i < d.n_audio_layer; ++i) {
    block_layout(t, fmt::format("encoder.blocks.{}.", i), d.n_audio_state, false);
  }
  t.push_back({"encoder.ln_post.weight", {d.n_audio_state}, false});
  t.push_back({"encoder.ln_post.bias", {d.n_audio_state}, false});
  t.push_back({"decoder.token_embedding.weight", {d.n_text_state, d.n_vocab}, true});
  t.push_back({"decoder.positional_embedding", {d.n_text_state, d.n_text_ctx}, false});
  for (int i = 0; i < d.n_text_layer; ++i) {
    block_layout(t, fmt::format("decoder.blocks.{}.", i), d.n_text_state, true);
  }
  t.push_back({"decoder.ln.weight", {d.n_text_state}, false});
  t.push_back({"decoder.ln.bias", {d.n_text_state}, false});
  return t;
}

bool write_random_ggml_model(const std::filesystem::path& path, const WhisperDims& d,
                             std::uint64_t seed, std::int32_t n_words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  SplitMix rng{seed};
  put_i32(out, 0x67676d6c);  // "ggml"
  for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer,
                         d.n_text_ctx, d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels}) {
    put_i32(out, v);
  }
  put_i32(out, 1);  // file type: f16 weights

  const std::int32_t n_fft = 201;
  put_i32(out, d.n_mels);
  put_i32(out, n_fft);
  std::vector<float> filters(static_cast<std::size_t>(d.n_mels * n_fft));
  for (auto& f : filters) f = std::fabs(rng.uniform()) * 0.01f;
  out.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));

  put_i32(out, n_words);
  for (std::int32_t i = 0; i < n_words; ++i) {
    // whisper.cpp looks up a few tokens by text while decoding (" " among them).
    static const char* known[] = {" ", " -", " '", "."};
    std::string word = i < 4 ? std::string(known[i]) : fmt::format(" w{}", i);
    put_i32(out, static_cast<std::int32_t>(word.size()));
    out.write(word.data(), static_cast<std::streamsize>(word.size()));
  }

  std::vector<char> buffer;
  for (const auto& spec : whisper_tensor_layout(d)) {
    std::size_t count = 1;
    for (auto n : spec.ne) count *= static_cast<std::size_t>(n);
    put_i32(out, static_cast<std::int32_t>(spec.ne.size()));
    put_i32(out, static_cast<std::int32_t>(spec.name.size()));
    put_i32(out, spec.f16 ? 1 : 0);
    for (auto n : spec.ne) put_i32(out, n);
    out.write(spec.name.data(), static_cast<std::streamsize>(spec.name.size()));
    bool norm_weight = spec.name.ends_with("ln.weight") || spec.name.ends_with("ln_post.weight");
    bool bias = spec.name.ends_with(".bias");
    buffer.resize(count * (spec.f16 ? 2 : 4));
    for (std::size_t i = 0; i < count; ++i) {
      float v = norm_weight ? 1.0f : bias ? rng.uniform() * 0.01f : rng.uniform() * 0.05f;
      if (spec.f16) {
        std::uint16_t h = fp32_to_fp16(v);
        std::memcpy(buffer.data() + i * 2, &h, 2);
      } else {
        std::memcpy(buffer.data() + i * 4, &v, 4);
      }
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace quorvel::test
