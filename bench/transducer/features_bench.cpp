// Times the transducer's feature extraction on one buffer and reports its cost as a fraction of
// the audio's duration, side by side with a direct implementation (a plain DFT per frame and the
// full dense mel product) on the same buffer in the same run.
//
// Usage: bench_transducer_features [seconds of audio, default 60]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "transcriber/transducer_features.h"

namespace {

using quorvel::FeatureConfig;
using quorvel::FeatureMatrix;
using quorvel::MelFilterbank;

std::vector<float> test_audio(std::size_t samples) {
  std::vector<float> out(samples);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  for (std::size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    out[i] = static_cast<float>(syllable * (0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                            0.1 * std::sin(2 * std::numbers::pi * 2400 * t))) +
             noise(rng);
  }
  return out;
}

// The same computation written the obvious way.
FeatureMatrix direct_features(const std::vector<float>& x, const MelFilterbank& fb) {
  const std::size_t n_fft = 512, win = 400, hop = 160, pad = 256, bins = 257, bands = 128;
  std::vector<float> padded(x.size() + 2 * pad, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) padded[pad + i] = i == 0 ? x[0] : x[i] - 0.97f * x[i - 1];
  std::vector<double> cos_table(n_fft), sin_table(n_fft);
  for (std::size_t k = 0; k < n_fft; ++k) {
    cos_table[k] = std::cos(2 * std::numbers::pi * double(k) / n_fft);
    sin_table[k] = std::sin(2 * std::numbers::pi * double(k) / n_fft);
  }
  FeatureMatrix out;
  out.frames = x.size() / hop + 1;
  out.bands = bands;
  out.values.resize(out.frames * bands);
  std::vector<float> frame(win), power(bins);
  for (std::size_t t = 0; t < out.frames; ++t) {
    for (std::size_t k = 0; k < win; ++k) {
      frame[k] = padded[t * hop + k] * (0.5f - 0.5f * std::cos(6.2831855f * float(k) / float(win - 1)));
    }
    for (std::size_t b = 0; b < bins; ++b) {
      double re = 0, im = 0;
      for (std::size_t k = 0; k < win; ++k) {
        re += frame[k] * cos_table[(b * k) % n_fft];
        im -= frame[k] * sin_table[(b * k) % n_fft];
      }
      power[b] = float(re) * float(re) + float(im) * float(im);
    }
    for (std::size_t i = 0; i < bands; ++i) {
      float e = 0;
      for (std::size_t b = 0; b < bins; ++b) e += fb.at(i, b) * power[b];
      out.values[t * bands + i] = std::log(e + 5.9604645e-8f);
    }
  }
  for (std::size_t i = 0; i < bands; ++i) {
    double sum = 0, sq = 0;
    for (std::size_t t = 0; t < out.frames; ++t) sum += out.values[t * bands + i];
    double mean = sum / out.frames;
    for (std::size_t t = 0; t < out.frames; ++t) sq += std::pow(out.values[t * bands + i] - mean, 2);
    double sd = std::sqrt(sq / (out.frames - 1));
    for (std::size_t t = 0; t < out.frames; ++t) {
      out.values[t * bands + i] = float((out.values[t * bands + i] - mean) / (sd + 1e-5));
    }
  }
  return out;
}

template <typename F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (seconds <= 0) seconds = 60.0;
  std::vector<float> audio = test_audio(static_cast<std::size_t>(seconds * 16000));

  FeatureConfig config;
  MelFilterbank filterbank = quorvel::mel_filterbank(config.n_fft, config.feature_size, config.sample_rate);
  quorvel::RealFft fft(static_cast<std::size_t>(config.n_fft));

  FeatureMatrix ours, direct;
  double ours_s = median_seconds(15, [&] {
    auto m = quorvel::extract_features(audio, config, filterbank, fft);
    if (!m) std::abort();
    ours = std::move(*m);
  });
  double direct_s = median_seconds(3, [&] { direct = direct_features(audio, filterbank); });

  double worst = 0;
  for (std::size_t i = 0; i < ours.values.size(); ++i) {
    worst = std::max(worst, std::abs(double(ours.values[i]) - direct.values[i]));
  }

  std::printf("audio: %.1f s (%zu feature frames)\n", seconds, ours.frames);
  std::printf("features:           %8.2f ms  = %.5f of real time\n", ours_s * 1e3, ours_s / seconds);
  std::printf("direct (DFT, dense): %8.2f ms  = %.5f of real time\n", direct_s * 1e3, direct_s / seconds);
  std::printf("speed-up: %.1fx   (largest difference between the two: %.2g)\n", direct_s / ours_s, worst);
  return 0;
}
