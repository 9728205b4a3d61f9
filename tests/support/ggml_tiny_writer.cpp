#include "support/ggml_tiny_writer.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

namespace quorvel::test {
namespace {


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

float fp16_to_fp32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  float magnitude;
  if (exp == 0) {
    magnitude = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    magnitude = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    magnitude = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  std::uint32_t bits;
  std::memcpy(&bits, &magnitude, 4);
  bits |= sign;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

std::string ggml_model_bytes(const GgmlModelFile& m) {
  std::string out;
  auto put_i32 = [&out](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto& d = m.dims;
  put_i32(0x67676d6c);  // "ggml"
  for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer,
                         d.n_text_ctx, d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels}) {
    put_i32(v);
  }
  put_i32(m.ftype);
  put_i32(static_cast<std::int32_t>(m.filters.size() / 201));
  put_i32(201);
  out.append(reinterpret_cast<const char*>(m.filters.data()), m.filters.size() * 4);
  put_i32(static_cast<std::int32_t>(m.tokens.size()));
  for (const auto& token : m.tokens) {
    put_i32(static_cast<std::int32_t>(token.size()));
    out += token;
  }
  for (const auto& t : m.tensors) {
    put_i32(static_cast<std::int32_t>(t.ne.size()));
    put_i32(static_cast<std::int32_t>(t.name.size()));
    put_i32(t.type);
    for (auto n : t.ne) put_i32(n);
    out += t.name;
    out += t.data;
  }
  out += m.trailing;
  if (m.size) out.resize(*m.size);
  return out;
}

bool write_ggml_model(const std::filesystem::path& path, const GgmlModelFile& m) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = ggml_model_bytes(m);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string random_tensor_data(std::size_t count, std::int32_t type, WeightRng& rng, float scale) {
  std::string data(count * (type == 1 ? 2 : 4), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    float v = scale == 1.0f ? 1.0f : rng.uniform() * scale;
    if (type == 1) {
      std::uint16_t h = fp32_to_fp16(v);
      std::memcpy(data.data() + i * 2, &h, 2);
    } else {
      std::memcpy(data.data() + i * 4, &v, 4);
    }
  }
  return data;
}

GgmlModelFile random_ggml_model(const WhisperDims& d, std::uint64_t seed, std::int32_t n_words) {
  WeightRng rng{seed};
  GgmlModelFile m;
  m.dims = d;
  m.ftype = 1;  // f16 weights
  m.filters.resize(static_cast<std::size_t>(d.n_mels * 201));
  for (auto& f : m.filters) f = std::fabs(rng.uniform()) * 0.01f;
  for (std::int32_t i = 0; i < n_words; ++i) {
    // whisper.cpp looks up a few tokens by text while decoding (" " among them).
    static const char* known[] = {" ", " -", " '", "."};
    m.tokens.push_back(i < 4 ? std::string(known[i]) : fmt::format(" w{}", i));
  }
  for (const auto& spec : whisper_tensor_layout(d)) {
    std::size_t count = 1;
    for (auto n : spec.ne) count *= static_cast<std::size_t>(n);
    const bool norm_weight = spec.name.ends_with("ln.weight") || spec.name.ends_with("ln_post.weight");
    const bool bias = spec.name.ends_with(".bias");
    const std::int32_t type = spec.f16 ? 1 : 0;
    m.tensors.push_back({spec.name, spec.ne, type, random_tensor_data(count, type, rng, norm_weight ? 1.0f : bias ? 0.01f : 0.05f)});
  }
  return m;
}

bool write_random_ggml_model(const std::filesystem::path& path, const WhisperDims& d,
                             std::uint64_t seed, std::int32_t n_words) {
  return write_ggml_model(path, random_ggml_model(d, seed, n_words));
}

}  // namespace quorvel::test
