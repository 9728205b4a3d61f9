#include "models/whisper_mel_filters.h"

#include <algorithm>
#include <vector>

#include "common/mel_scale.h"

namespace quorvel {
namespace {

// The published tables were made in double precision with the triangle stored as f32 before the
// area factor is applied; every operation below keeps that order so each f32 comes out the same,
// bit for bit.
std::vector<float> build(int n_mels) {
  const auto rows = static_cast<std::size_t>(n_mels);
  const std::size_t points = rows + 2;
  std::vector<double> edges(points);
  const double top = slaney_hz_to_mel(8000.0);
  const double step = top / static_cast<double>(points - 1);
  for (std::size_t k = 0; k < points; ++k) edges[k] = slaney_mel_to_hz(static_cast<double>(k) * step);
  // Evenly spaced points end exactly at the top, not at (points - 1) * step.
  edges[points - 1] = slaney_mel_to_hz(top);

  std::vector<float> out(rows * kMelFftBins);
  for (std::size_t i = 0; i < rows; ++i) {
    const double lower_width = edges[i + 1] - edges[i];
    const double upper_width = edges[i + 2] - edges[i + 1];
    const double area = 2.0 / (edges[i + 2] - edges[i]);
    for (std::size_t k = 0; k < kMelFftBins; ++k) {
      const double f = static_cast<double>(k) * 40.0;
      const double rising = -(edges[i] - f) / lower_width;
      const double falling = (edges[i + 2] - f) / upper_width;
      // Clipped at 0 as numpy's maximum clips: an equal operand (-0.0 at the very first bin)
      // is kept, which is what the published tables hold there.
      const double slope = std::min(rising, falling);
      const auto triangle = static_cast<float>(0.0 > slope ? 0.0 : slope);
      out[i * kMelFftBins + k] = static_cast<float>(static_cast<double>(triangle) * area);
    }
  }
  return out;
}

}  // namespace

std::span<const float> whisper_mel_filters(int n_mels) {
  static const std::vector<float> mel_80 = build(80);
  static const std::vector<float> mel_128 = build(128);
  if (n_mels == 80) return mel_80;
  if (n_mels == 128) return mel_128;
  return {};
}

}  // namespace quorvel
