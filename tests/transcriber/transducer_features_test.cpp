#include "transcriber/transducer_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

class TransducerFeatures : public ::testing::Test {
 protected:
  FeatureMatrix features(std::span<const float> samples) {
    auto out = extract_features(samples, config_, filterbank_, fft_);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : FeatureMatrix{};
  }

  FeatureConfig config_;
  MelFilterbank filterbank_ = mel_filterbank(512, 128, 16000);
  RealFft fft_{512};
};

std::vector<float> tone(std::size_t n, float gain) {
  std::vector<float> out(n);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    out[i] = gain * static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                       0.2 * std::sin(2 * std::numbers::pi * 3100 * t * (1 + t))) +
             gain * noise(rng);
  }
  return out;
}

TEST_F(TransducerFeatures, GivesOneFrameEveryHopPlusOne) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {159, 1}, {160, 2}, {16640, 105}, {16000, 101}};
  for (auto [samples, frames] : cases) {
    std::vector<float> audio(samples, 0.1f);
    FeatureMatrix m = features(audio);
    EXPECT_EQ(m.frames, frames) << samples << " samples";
    EXPECT_EQ(m.bands, 128u);
    EXPECT_EQ(m.values.size(), frames * 128);
  }
}

TEST_F(TransducerFeatures, SingleFrameIsNotNormalised) {
  FeatureMatrix empty = features({});
  ASSERT_EQ(empty.frames, 1u);
  for (float v : empty.values) EXPECT_NEAR(v, -16.635532f, 1e-6f);
}

TEST_F(TransducerFeatures, ConstantBandsNormaliseToZero) {
  std::vector<float> silence(16000, 0.0f);
  FeatureMatrix m = features(silence);
  ASSERT_EQ(m.frames, 101u);
  for (float v : m.values) ASSERT_EQ(v, 0.0f);
}

TEST_F(TransducerFeatures, GainChangesOnlyThroughTheLogGuard) {
  std::vector<float> quiet = tone(8000, 0.25f);
  std::vector<float> loud = tone(8000, 1.0f);
  FeatureMatrix a = features(quiet);
  FeatureMatrix b = features(loud);
  ASSERT_EQ(a.values.size(), b.values.size());
  // Each band is normalised over the buffer, so the gain cancels except where an energy comes near
  // the log guard: in the padding, and in the odd frame where a narrow low band catches little.
  double total = 0.0;
  for (std::size_t i = 0; i < a.values.size(); ++i) total += std::abs(double(a.values[i]) - b.values[i]);
  double mean = total / static_cast<double>(a.values.size());
  EXPECT_LT(mean, 0.01);
  EXPECT_GT(mean, 0.0);
}

TEST_F(TransducerFeatures, FilterbankIsSlaneyTriangles) {
  ASSERT_EQ(filterbank_.bands, 128u);
  ASSERT_EQ(filterbank_.bins, 257u);
  EXPECT_EQ(filterbank_.at(0, 0), 0.0f);  // bin 0 lies on band 0's lower edge
  for (std::size_t band = 0; band < 128; ++band) {
    float peak = 0.0f;
    for (std::size_t bin = 0; bin < 257; ++bin) {
      float w = filterbank_.at(band, bin);
      ASSERT_GE(w, 0.0f);
      peak = std::max(peak, w);
      bool inside = bin >= filterbank_.first_bin[band] && bin < filterbank_.end_bin[band];
      if (!inside) {
        ASSERT_EQ(w, 0.0f);
      }
    }
    EXPECT_GT(peak, 0.0f) << "band " << band;
  }
}

TEST(RealFft, MatchesTheDiscreteFourierTransform) {
  RealFft fft(512);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(512);
  for (float& v : x) v = dist(rng);
  std::vector<std::complex<double>> out(257), scratch;
  ASSERT_TRUE(fft.forward(x, out, scratch));
  for (std::size_t k = 0; k < 257; ++k) {
    std::complex<double> expected;
    for (std::size_t n = 0; n < 512; ++n) {
      expected += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * n % 512) / 512.0);
    }
    ASSERT_NEAR(out[k].real(), expected.real(), 1e-9) << k;
    ASSERT_NEAR(out[k].imag(), expected.imag(), 1e-9) << k;
  }
  std::vector<float> wrong(500);
  EXPECT_FALSE(fft.forward(wrong, out, scratch));
}

// Compares with features computed by numpy from the same constants.
class TransducerFeaturesReference : public TransducerFeatures {
 protected:
  void SetUp() override {
    if (auto why = test::missing_python_onnx()) GTEST_SKIP() << *why;
  }

  void expect_matches_reference(std::span<const float> samples, const char* what) {
    FeatureMatrix ours = features(samples);
    std::vector<float> reference = test::reference_features(samples, dir_.path());
    ASSERT_EQ(ours.values.size(), reference.size()) << what;
    double worst = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      double error = std::abs(double(ours.values[i]) - reference[i]) / std::max(1.0, std::abs(double(reference[i])));
      if (error > worst) worst = error, worst_at = i;
    }
    EXPECT_LE(worst, 1e-4) << what << ": frame " << worst_at / 128 << " band " << worst_at % 128 << " is "
                           << ours.values[worst_at] << ", reference " << reference[worst_at];
  }

  test::TempDir dir_;
};

TEST_F(TransducerFeaturesReference, MatchesOnSpeech) {
  if (auto why = test::missing_speech_tools()) GTEST_SKIP() << *why;
  std::vector<float> speech =
      test::espeak_speech("The quarterly numbers are in. Page twelve shows a five percent rise.", dir_.path());
  ASSERT_GT(speech.size(), 16000u);
  expect_matches_reference(speech, "speech");

  // Speech that starts after a stretch of digital silence.
  std::vector<float> late(8000, 0.0f);
  late.insert(late.end(), speech.begin(), speech.begin() + 16000);
  expect_matches_reference(late, "silence then speech");
}

TEST_F(TransducerFeaturesReference, MatchesOnEdgeCases) {
  std::vector<float> clipped = tone(12000, 8.0f);
  for (float& v : clipped) v = std::clamp(v, -1.0f, 1.0f);
  const std::pair<const char*, std::vector<float>> cases[] = {
      {"empty", {}},
      {"one sample", {0.5f}},
      {"shorter than one window", tone(300, 1.0f)},
      {"one frame short of two", tone(159, 1.0f)},
      {"silence", std::vector<float>(4000, 0.0f)},
      {"clipping", clipped},
      {"tone", tone(16640, 1.0f)},
  };
  for (const auto& [what, samples] : cases) expect_matches_reference(samples, what);
}

}  // namespace
}  // namespace quorvel
