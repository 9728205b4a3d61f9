#include "models/ggml_encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quorvel {

static_assert(std::endian::native == std::endian::little, "model files are little-endian");

std::uint16_t f32_to_f16(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) {
    // Infinity, or a NaN whose top payload bits survive and whose quiet bit is set.
    return static_cast<std::uint16_t>(sign | 0x7C00u | (mant != 0 ? 0x200u | (mant >> 13) : 0u));
  }
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Subnormal half (or zero): the implicit bit joins the mantissa, shifted into place with
    // round-to-nearest-even on everything shifted out.
    if (e < -10) return sign;
    mant |= 0x800000u;
    const auto shift = static_cast<std::uint32_t>(14 - e);
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1u);
    const std::uint32_t mid = 1u << (shift - 1u);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1FFFu;
  // A carry out of the mantissa moves into the exponent, which is the correctly rounded result
  // (up to infinity).
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float f16_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1Fu;
  std::uint32_t mant = bits & 0x3FFu;
  std::uint32_t out;
  if (exp == 0x1F) {
    out = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    out = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    out = sign;
  } else {
    // Subnormal half: normalise into a binary32 exponent.
    int e = 113;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    out = sign | (static_cast<std::uint32_t>(e) << 23) | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

float bf16_to_f32(std::uint16_t bits) {
  if ((bits & 0x7FFFu) > 0x7F80u) bits |= 0x40u;
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

std::array<std::uint8_t, kQ5_0BlockBytes> quantize_q5_0_block(std::span<const float, kQ5_0BlockValues> x) {
  float amax = 0.0f;
  float max = 0.0f;
  for (float v : x) {
    // Strictly greater: on a tie the first value in block order keeps the scale. A NaN never wins.
    if (amax < std::fabs(v)) {
      amax = std::fabs(v);
      max = v;
    }
  }
  const float d = max / -16.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;

  auto level = [id](float v) -> std::uint8_t {
    const float s = v * id + 16.5f;
    // Saturating float-to-int8 conversion (NaN gives 0), then the cap at 31.
    int q = std::isnan(s) ? 0 : static_cast<int>(std::clamp(s, -128.0f, 127.0f));
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::min(31, q)));
  };

  std::array<std::uint8_t, kQ5_0BlockBytes> out{};
  const std::uint16_t dh = f32_to_f16(d);
  out[0] = static_cast<std::uint8_t>(dh & 0xFF);
  out[1] = static_cast<std::uint8_t>(dh >> 8);
  std::uint32_t qh = 0;
  for (std::size_t j = 0; j < kQ5_0BlockValues / 2; ++j) {
    const std::uint8_t lo = level(x[j]);
    const std::uint8_t hi = level(x[j + 16]);
    out[6 + j] = static_cast<std::uint8_t>((lo & 0x0F) | ((hi & 0x0F) << 4));
    qh |= static_cast<std::uint32_t>((lo & 0x10u) >> 4) << j;
    qh |= static_cast<std::uint32_t>((hi & 0x10u) >> 4) << (j + 16);
  }
  std::memcpy(out.data() + 2, &qh, 4);
  return out;
}

void append_f32(std::span<const float> values, std::string& out) {
  const auto at = out.size();
  out.resize(at + values.size() * 4);
  std::memcpy(out.data() + at, values.data(), values.size() * 4);
}

void append_f16(std::span<const float> values, std::string& out) {
  auto at = out.size();
  out.resize(at + values.size() * 2);
  for (float v : values) {
    const std::uint16_t h = f32_to_f16(v);
    std::memcpy(out.data() + at, &h, 2);
    at += 2;
  }
}

void append_q5_0(std::span<const float> values, std::string& out) {
  const std::size_t blocks = values.size() / kQ5_0BlockValues;
  auto at = out.size();
  out.resize(at + blocks * kQ5_0BlockBytes);
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto block = quantize_q5_0_block(values.subspan(b * kQ5_0BlockValues).first<kQ5_0BlockValues>());
    std::memcpy(out.data() + at, block.data(), block.size());
    at += block.size();
  }
}

}  // namespace quorvel
