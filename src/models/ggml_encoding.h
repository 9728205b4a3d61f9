#pragma once
// The number formats of whisper ggml files and safetensors checkpoints: IEEE half and bfloat16
// widening, half rounding, and ggml's q5_0 blocks, each exact to the bit.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel {

// IEEE binary16 from binary32, rounding to nearest even; NaNs stay NaNs (quiet, sign kept).
std::uint16_t f32_to_f16(float value);
// Exact widening of binary16.
float f16_to_f32(std::uint16_t bits);
// bfloat16 is the upper half of a binary32; a NaN comes out quiet.
float bf16_to_f32(std::uint16_t bits);

inline constexpr std::size_t kQ5_0BlockValues = 32;
inline constexpr std::size_t kQ5_0BlockBytes = 22;

// One q5_0 block of 32 values, as ggml's reference quantiser writes it: the scale as f16, 32 high
// bits, then 16 bytes of low nibbles.
std::array<std::uint8_t, kQ5_0BlockBytes> quantize_q5_0_block(std::span<const float, kQ5_0BlockValues> x);

// Appends the values to `out` little-endian in each format. q5_0 takes whole blocks only: a
// trailing part of fewer than 32 values is not written.
void append_f32(std::span<const float> values, std::string& out);
void append_f16(std::span<const float> values, std::string& out);
void append_q5_0(std::span<const float> values, std::string& out);

}  // namespace quorvel
