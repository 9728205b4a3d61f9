#pragma once
// The mel filter banks that whisper ggml files carry: Slaney-style filters for 16 kHz audio and a
// 400-point FFT, with Slaney area normalisation, exactly the f32 values Whisper's own feature
// extraction uses.

#include <cstddef>
#include <span>

namespace quorvel {

inline constexpr int kMelFftBins = 201;

// n_mels × 201 values, row r for mel bin r; n_mels is 80 or 128 (anything else gives an empty
// span). Computed once, on first use.
std::span<const float> whisper_mel_filters(int n_mels);

}  // namespace quorvel
