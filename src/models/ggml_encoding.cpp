#include "models/ggml_encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <immintrin.h>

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

// ThreadSanitizer instruments the resolver that picks a clone, and the resolver runs while the
// program is loaded, before the sanitizer is set up: that build takes the default code.
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_AVX2_CLONE
#else
#define QUORVEL_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#endif

QUORVEL_AVX2_CLONE __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
std::array<std::uint8_t, kQ5_0BlockBytes> quantize_q5_0_block(std::span<const float, kQ5_0BlockValues> x) {
  // The scale is the first value of the largest magnitude (a NaN never is one): the largest
  // magnitude first, then the first value that has it. Both loops vectorise.
  float amax = 0.0f;
  for (float v : x) amax = amax < std::fabs(v) ? std::fabs(v) : amax;
  float max = 0.0f;
  for (std::size_t j = kQ5_0BlockValues; j-- > 0;) max = amax > 0.0f && std::fabs(x[j]) == amax ? x[j] : max;
  const float d = max / -16.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;

  // Saturating float-to-int8 conversion (a NaN gives 0), then the cap at 31.
  std::array<std::uint8_t, kQ5_0BlockValues> q;
  for (std::size_t j = 0; j < kQ5_0BlockValues; ++j) {
    float s = x[j] * id + 16.5f;
    s = s != s ? 0.0f : s;
    s = s < -128.0f ? -128.0f : s > 127.0f ? 127.0f : s;
    const int level = static_cast<int>(s);
    q[j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(level < 31 ? level : 31));
  }

  std::array<std::uint8_t, kQ5_0BlockBytes> out{};
  const std::uint16_t dh = f32_to_f16(d);
  out[0] = static_cast<std::uint8_t>(dh & 0xFF);
  out[1] = static_cast<std::uint8_t>(dh >> 8);
  std::uint32_t qh = 0;
  for (std::size_t j = 0; j < kQ5_0BlockValues / 2; ++j) {
    const std::uint8_t lo = q[j];
    const std::uint8_t hi = q[j + 16];
    out[6 + j] = static_cast<std::uint8_t>((lo & 0x0F) | ((hi & 0x0F) << 4));
    qh |= static_cast<std::uint32_t>((lo & 0x10u) >> 4) << j;
    qh |= static_cast<std::uint32_t>((hi & 0x10u) >> 4) << (j + 16);
  }
  std::memcpy(out.data() + 2, &qh, 4);
  return out;
}

namespace {

// Half conversion in hardware where the processor has it (F16C rounds to nearest even and treats
// NaNs exactly as the portable code does), eight values at a time.
__attribute__((target("avx,f16c"))) void f16_row_f16c(const float* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
  }
  for (; i < n; ++i) {
    const std::uint16_t h = f32_to_f16(in[i]);
    std::memcpy(out + 2 * i, &h, 2);
  }
}

void f16_row_portable(const float* in, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t h = f32_to_f16(in[i]);
    std::memcpy(out + 2 * i, &h, 2);
  }
}

// Static initialisers may run before the compiler's own processor check; ask for it first.
const bool kHasF16c = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
}();

// Grows `out` by `bytes` without first zeroing what `fill` is about to write.
template <typename Fill>
void append_with(std::string& out, std::size_t bytes, Fill fill) {
  const auto at = out.size();
  out.resize_and_overwrite(at + bytes, [&](char* p, std::size_t n) {
    fill(p + at);
    return n;
  });
}

}  // namespace

void append_f32(std::span<const float> values, std::string& out) {
  append_with(out, values.size() * 4, [&](char* p) { std::memcpy(p, values.data(), values.size() * 4); });
}

void append_f16(std::span<const float> values, std::string& out) {
  append_with(out, values.size() * 2, [&](char* p) {
    if (kHasF16c) {
      f16_row_f16c(values.data(), values.size(), p);
    } else {
      f16_row_portable(values.data(), values.size(), p);
    }
  });
}

void append_q5_0(std::span<const float> values, std::string& out) {
  const std::size_t blocks = values.size() / kQ5_0BlockValues;
  append_with(out, blocks * kQ5_0BlockBytes, [&](char* p) {
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto block = quantize_q5_0_block(values.subspan(b * kQ5_0BlockValues).first<kQ5_0BlockValues>());
      std::memcpy(p + b * kQ5_0BlockBytes, block.data(), block.size());
    }
  });
}

}  // namespace quorvel
