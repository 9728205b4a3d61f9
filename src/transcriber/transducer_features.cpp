#include "transcriber/transducer_features.h"

#include <algorithm>
#include <cmath>

#include "common/mel_scale.h"

namespace quorvel {

namespace {

constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24
constexpr float kNormEpsilon = 1e-5f;
constexpr float kTwoPi = 6.2831855f;

}  // namespace

MelFilterbank mel_filterbank(int n_fft, int bands, int sample_rate) {
  MelFilterbank fb;
  fb.bands = static_cast<std::size_t>(bands);
  fb.bins = static_cast<std::size_t>(n_fft / 2 + 1);
  fb.weights.assign(fb.bands * fb.bins, 0.0f);
  fb.first_bin.assign(fb.bands, 0);
  fb.end_bin.assign(fb.bands, 0);

  double max_mel = slaney_hz_to_mel(sample_rate / 2.0);
  std::vector<double> edges(fb.bands + 2);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    edges[k] = slaney_mel_to_hz(static_cast<double>(k) * max_mel / static_cast<double>(fb.bands + 1));
  }
  for (std::size_t i = 0; i < fb.bands; ++i) {
    double lower_width = edges[i + 1] - edges[i];
    double upper_width = edges[i + 2] - edges[i + 1];
    auto area = static_cast<float>(2.0 / (edges[i + 2] - edges[i]));
    bool seen = false;
    for (std::size_t j = 0; j < fb.bins; ++j) {
      double f = static_cast<double>(j) * sample_rate / n_fft;
      double rising = (f - edges[i]) / lower_width;
      double falling = (edges[i + 2] - f) / upper_width;
      double w = std::max(0.0, std::min(rising, falling));
      float weight = static_cast<float>(w) * area;
      fb.weights[i * fb.bins + j] = weight;
      if (weight != 0.0f) {
        if (!seen) fb.first_bin[i] = j;
        seen = true;
        fb.end_bin[i] = j + 1;
      }
    }
  }
  return fb;
}

ParakeetResult<FeatureMatrix> extract_features(std::span<const float> samples, const FeatureConfig& config,
                                               const MelFilterbank& filterbank, const RealFft& fft) {
  const auto n = samples.size();
  const auto n_fft = static_cast<std::size_t>(config.n_fft);
  const auto win = static_cast<std::size_t>(config.win_length);
  const auto hop = static_cast<std::size_t>(config.hop_length);
  const std::size_t pad = n_fft / 2;
  const std::size_t bands = filterbank.bands;
  const std::size_t bins = filterbank.bins;
  if (fft.length() != n_fft || bins != fft.bins() || win > n_fft || hop == 0) {
    return parakeet_fail(ParakeetErrorKind::AudioError,
                         "feature settings do not fit the FFT of length {}", fft.length());
  }

  // Pre-emphasis, with zeros on both sides so that the first and the last frame are centred on the
  // buffer's ends.
  std::vector<float> padded(n + 2 * pad, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    padded[pad + i] = i == 0 ? samples[0] : samples[i] - config.preemphasis * samples[i - 1];
  }

  std::vector<float> window(win);
  for (std::size_t k = 0; k < win; ++k) {
    window[k] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / static_cast<float>(win - 1));
  }

  FeatureMatrix out;
  out.frames = (padded.size() - n_fft) / hop + 1;
  out.bands = bands;
  out.values.resize(out.frames * bands);

  std::vector<float> frame(n_fft, 0.0f);
  std::vector<std::complex<double>> spectrum(bins);
  std::vector<std::complex<double>> scratch;
  std::vector<float> power(bins);
  for (std::size_t t = 0; t < out.frames; ++t) {
    const float* src = padded.data() + t * hop;
    for (std::size_t k = 0; k < win; ++k) frame[k] = src[k] * window[k];
    if (auto done = fft.forward(frame, spectrum, scratch); !done) {
      return parakeet_fail(ParakeetErrorKind::AudioError, "FFT failed: {}", done.error().what());
    }
    for (std::size_t b = 0; b < bins; ++b) {
      auto re = static_cast<float>(spectrum[b].real());
      auto im = static_cast<float>(spectrum[b].imag());
      power[b] = re * re + im * im;
    }
    float* row = out.values.data() + t * bands;
    for (std::size_t i = 0; i < bands; ++i) {
      const float* w = filterbank.weights.data() + i * bins;
      float energy = 0.0f;
      for (std::size_t b = filterbank.first_bin[i]; b < filterbank.end_bin[i]; ++b) energy += w[b] * power[b];
      row[i] = std::log(energy + kLogGuard);
    }
  }

  if (out.frames > 1) {
    // Sums in double: a long buffer's mean would otherwise drift by the rounding of thousands of
    // single-precision additions.
    const double count = static_cast<double>(out.frames);
    for (std::size_t i = 0; i < bands; ++i) {
      double sum = 0.0;
      for (std::size_t t = 0; t < out.frames; ++t) sum += out.values[t * bands + i];
      auto mean = static_cast<float>(sum / count);
      double squares = 0.0;
      for (std::size_t t = 0; t < out.frames; ++t) {
        double d = static_cast<double>(out.values[t * bands + i]) - mean;
        squares += d * d;
      }
      auto variance = static_cast<float>(squares / (count - 1.0));
      float divisor = std::sqrt(variance) + kNormEpsilon;
      for (std::size_t t = 0; t < out.frames; ++t) {
        float& v = out.values[t * bands + i];
        v = (v - mean) / divisor;
      }
    }
  }
  return out;
}

}  // namespace quorvel
