#pragma once
// The transducer's front end: normalised log-mel features, 128 bands a frame, one frame every 160
// samples of 16 kHz audio.

#include <cstddef>
#include <span>
#include <vector>

#include "transcriber/parakeet_error.h"
#include "transcriber/real_fft.h"

namespace quorvel {

// Fixed by the model family, not read from the model folder.
struct FeatureConfig {
  int sample_rate = 16000;
  int feature_size = 128;  // mel bands
  int n_fft = 512;
  int win_length = 400;
  int hop_length = 160;
  float preemphasis = 0.97f;
};

// Slaney-style mel filterbank: bands × (n_fft / 2 + 1) weights, row-major.
struct MelFilterbank {
  std::size_t bands = 0;
  std::size_t bins = 0;
  std::vector<float> weights;
  // Per band, the bins [first, end) outside which its weights are zero; the product skips them.
  std::vector<std::size_t> first_bin;
  std::vector<std::size_t> end_bin;

  float at(std::size_t band, std::size_t bin) const { return weights[band * bins + bin]; }
};

MelFilterbank mel_filterbank(int n_fft, int bands, int sample_rate);

// frames × bands values, row-major (one row a frame).
struct FeatureMatrix {
  std::size_t frames = 0;
  std::size_t bands = 0;
  std::vector<float> values;

  float at(std::size_t frame, std::size_t band) const { return values[frame * bands + band]; }
};

// n samples give ⌊n / hop⌋ + 1 frames; each band is normalised to zero mean and unit deviation
// over the buffer when there is more than one frame.
ParakeetResult<FeatureMatrix> extract_features(std::span<const float> samples, const FeatureConfig& config,
                                               const MelFilterbank& filterbank, const RealFft& fft);

}  // namespace quorvel
