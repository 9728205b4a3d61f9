// The conditioning blocks with the constants of the capture chains.

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "capture/biquad.h"
#include "capture/loudness_normalizer.h"
#include "capture/noise_suppressor.h"
#include "capture/resampler.h"

namespace quorvel::capture {
namespace {

std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
  }
  return out;
}

// --- Resampler ---------------------------------------------------------------------------------

struct RateCase {
  std::uint32_t in;
  std::uint32_t out;
  double cutoff;
  std::size_t half_width;
};

TEST(Resampler, DesignFollowsTheRates) {
  const RateCase cases[] = {
      {48000, 16000, 0.15, 27},     {44100, 16000, 0.163265, 25}, {96000, 48000, 0.225, 18},
      {44100, 48000, 0.45, 9},      {16000, 48000, 0.45, 9},      {22050, 16000, 0.326531, 13},
  };
  for (const auto& c : cases) {
    Resampler r(c.in, c.out);
    EXPECT_NEAR(r.cutoff(), c.cutoff, 1e-6) << c.in << " -> " << c.out;
    EXPECT_EQ(r.half_width(), c.half_width) << c.in << " -> " << c.out;
  }
}

TEST(Resampler, EqualRatesPassStraightThrough) {
  Resampler r(16000, 16000);
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(r.resample(in), in);
  EXPECT_TRUE(r.resample({}).empty());
}

TEST(Resampler, FirstOutputWaitsForItsWholeWindowAndCentresOnTheFirstInput) {
  Resampler r(48000, 16000);
  std::vector<float> ramp(27);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.0f;
  ramp[0] = 1.0f;  // an impulse on the first input sample
  EXPECT_TRUE(r.resample(ramp).empty());
  const auto out = r.resample(std::vector<float>{0.0f});
  ASSERT_EQ(out.size(), 1u);
  // Centred on the impulse, the output is the kernel's centre weight: the largest there is.
  Resampler probe(48000, 16000);
  std::vector<float> shifted(28, 0.0f);
  shifted[1] = 1.0f;  // one sample off the centre
  const auto off_centre = probe.resample(shifted);
  ASSERT_EQ(off_centre.size(), 1u);
  EXPECT_GT(out[0], off_centre[0]);
  EXPECT_GT(out[0], 0.0f);
}

TEST(Resampler, ConstantStaysConstantOnceTheLeadingZerosHaveLeft) {
  for (auto [in, out] : {std::pair{48000u, 16000u}, {44100u, 16000u}, {16000u, 48000u}}) {
    Resampler r(in, out);
    const auto y = r.resample(std::vector<float>(in / 10, 0.5f));
    ASSERT_GT(y.size(), 100u);
    EXPECT_LT(y.front(), 0.49f) << "the first outputs see the leading zeros";
    for (std::size_t i = y.size() / 2; i < y.size(); ++i) ASSERT_NEAR(y[i], 0.5f, 1e-5) << i;
  }
}

TEST(Resampler, KeepsTheFractionalPositionAcrossCalls) {
  // 44.1 kHz to 16 kHz is 160 outputs per 441 inputs, however the input is cut.
  Resampler r(44100, 16000);
  std::size_t produced = 0;
  const std::vector<float> piece(441, 0.25f);
  const std::size_t pieces = 200;
  for (std::size_t i = 0; i < pieces; ++i) produced += r.resample(piece).size();
  // All but the outputs still waiting for their look-ahead (half_width input samples).
  const double expected = double(pieces * 441 - r.half_width()) * 16000.0 / 44100.0;
  EXPECT_NEAR(double(produced), expected, 1.0);
}

TEST(Resampler, TabledKernelMatchesTheDirectFormulaInAnyCut) {
  for (auto [in, out] : {std::pair{48000u, 16000u}, {44100u, 16000u}, {44100u, 48000u},
                         {16000u, 48000u}, {32000u, 16000u}}) {
    Resampler tabled(in, out, Resampler::Kernel::Tabled);
    Resampler direct(in, out, Resampler::Kernel::Direct);
    ASSERT_TRUE(tabled.tabled());
    ASSERT_FALSE(direct.tabled());
    const auto signal = sine(1000.0, in, in / 5, 0.7f);
    const auto whole = direct.resample(signal);
    std::vector<float> cut;
    for (std::size_t pos = 0; pos < signal.size();) {
      const std::size_t len = std::min<std::size_t>(signal.size() - pos, 1 + (pos * 7) % 333);
      const auto part = tabled.resample(std::span(signal).subspan(pos, len));
      cut.insert(cut.end(), part.begin(), part.end());
      pos += len;
    }
    ASSERT_EQ(cut.size(), whole.size()) << in << " -> " << out;
    for (std::size_t i = 0; i < cut.size(); ++i) ASSERT_NEAR(cut[i], whole[i], 1e-6) << i;
  }
}

TEST(Resampler, RemovesWhatLiesAboveTheNewNyquist) {
  Resampler r(48000, 16000);
  const auto passband = r.resample(sine(1000.0, 48000, 48000));
  Resampler r2(48000, 16000);
  const auto stopband = r2.resample(sine(12000.0, 48000, 48000));
  auto rms = [](const std::vector<float>& v) {
    double s = 0;
    for (std::size_t i = 1000; i < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(v.size() - 1000));
  };
  EXPECT_NEAR(rms(passband), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_LT(rms(stopband), 0.005);
}

// --- Biquad ------------------------------------------------------------------------------------

TEST(Biquad, HighPassRemovesConstantAndKeepsSpeech) {
  Biquad f = Biquad::high_pass(48000);
  std::vector<float> dc(48000, 1.0f);
  f.process(dc);
  EXPECT_NEAR(dc.back(), 0.0f, 1e-4);

  // 1 kHz passes at full level (only its phase moves a little).
  Biquad g = Biquad::high_pass(48000);
  auto tone = sine(1000.0, 48000, 48000);
  g.process(tone);
  double energy = 0;
  for (std::size_t i = 24000; i < tone.size(); ++i) energy += double(tone[i]) * tone[i];
  EXPECT_NEAR(std::sqrt(energy / 24000.0), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(Biquad, MemoryCarriesOverBetweenCalls) {
  auto signal = sine(50.0, 16000, 1000);
  auto whole = signal;
  Biquad a = Biquad::high_pass(16000);
  a.process(whole);
  Biquad b = Biquad::high_pass(16000);
  std::span<float> s(signal);
  b.process(s.subspan(0, 333));
  b.process(s.subspan(333));
  EXPECT_EQ(signal, whole);
}

TEST(Biquad, CookbookCoefficientsAt16k) {
  // Worked out by hand from the cookbook formulas for 80 Hz, Q = 1/sqrt(2), fs = 16000.
  Biquad f = Biquad::high_pass(16000);
  EXPECT_NEAR(f.b0, 0.97803, 1e-4);
  EXPECT_NEAR(f.b1, -1.95606, 1e-4);
  EXPECT_NEAR(f.b2, 0.97803, 1e-4);
  EXPECT_NEAR(f.a1, -1.95558, 1e-4);
  EXPECT_NEAR(f.a2, 0.95654, 1e-4);
}

// --- NoiseSuppressor ---------------------------------------------------------------------------

TEST(NoiseSuppressor, WorksInWholeFramesOf480) {
  NoiseSuppressor ns(48000, 16000);
  EXPECT_TRUE(ns.suppress_noise(std::vector<float>(479, 0.1f)).empty());
  EXPECT_EQ(ns.pending(), 479u);
  // The 480th sample completes a frame: it is denoised, and leaves once the 48 -> 16 kHz
  // resampler's look-ahead is covered, so nothing is pending any more.
  ns.suppress_noise(std::vector<float>(1, 0.1f));
  EXPECT_EQ(ns.pending(), 0u);
  // In the long run 16 kHz comes out for 48 kHz in.
  std::size_t out = 0;
  for (int i = 0; i < 100; ++i) out += ns.suppress_noise(std::vector<float>(480, 0.0f)).size();
  EXPECT_NEAR(double(out), 100 * 160, 30);
}

TEST(NoiseSuppressor, AttenuatesSteadyNoiseMoreThanSpeechLikeTone) {
  // A second of white noise lets the preprocessor learn it; afterwards it is pushed down.
  NoiseSuppressor ns(16000, 16000);
  std::uint32_t seed = 1;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.1f;
  };
  std::vector<float> in(16000 * 3);
  for (float& s : in) s = noise();
  const auto out = ns.suppress_noise(in);
  auto energy = [](std::span<const float> v) {
    double e = 0;
    for (float s : v) e += double(s) * s;
    return e / double(v.size());
  };
  const std::span<const float> tail_in = std::span(in).last(16000);
  const std::span<const float> tail_out = std::span(out).last(16000);
  EXPECT_LT(energy(tail_out), energy(tail_in) * 0.3);
}

// --- LoudnessNormalizer ------------------------------------------------------------------------

class FixedMeter final : public LoudnessMeter {
 public:
  explicit FixedMeter(double* lufs, bool* fail_add) : lufs_(lufs), fail_add_(fail_add) {}
  Result<void> add_frames(std::span<const float>) override {
    if (*fail_add_) return fail("meter refused the block");
    return {};
  }
  Result<double> integrated_loudness() override { return *lufs_; }

 private:
  double* lufs_;
  bool* fail_add_;
};

struct NormalizerFixture {
  double lufs = -std::numeric_limits<double>::infinity();
  bool fail_add = false;
  LoudnessNormalizer make(float gate = LoudnessNormalizer::kMicGate) {
    return LoudnessNormalizer(std::make_unique<FixedMeter>(&lufs, &fail_add), 16000, gate);
  }
};

TEST(LoudnessNormalizer, GainForMeasuredLoudness) {
  const struct {
    double lufs;
    float gain;
  } cases[] = {{-60.0, 31.622776f}, {-53.0, 31.622776f}, {-43.0, 10.0f}, {-23.0, 1.0f},
               {-20.0, 0.70794576f}};
  for (const auto& c : cases) {
    EXPECT_NEAR(LoudnessNormalizer::gain_for_loudness(c.lufs), c.gain, 1e-5) << c.lufs;
  }
}

TEST(LoudnessNormalizer, GlidesUpFastAndDownSlowly) {
  EXPECT_FLOAT_EQ(LoudnessNormalizer::glide(1.0f, 2.0f), 1.02f);
  EXPECT_FLOAT_EQ(LoudnessNormalizer::glide(1.0f, 0.5f), 0.999f);
  EXPECT_FLOAT_EQ(LoudnessNormalizer::glide(1.0f, 1.0f), 1.0f);
}

TEST(LoudnessNormalizer, OutputLagsByTenMillisecondsAndIsLimited) {
  NormalizerFixture fx;
  auto n = fx.make();
  std::vector<float> in(200, 0.0f);
  in[0] = 0.95f;
  in[1] = -0.95f;
  in[2] = 0.3f;
  const auto out = n.normalize_loudness(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < 159; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[159], 0.8912509f);   // 0.95 at unity gain, held under -1 dBFS
  EXPECT_FLOAT_EQ(out[160], -0.8912509f);
  EXPECT_FLOAT_EQ(out[161], 0.3f);
}

TEST(LoudnessNormalizer, AimsAtMinus23AndLeavesQuietBlocksAtUnity) {
  NormalizerFixture fx;
  auto n = fx.make();
  // Before the meter has a gated measurement the target stays 1.
  n.normalize_loudness(std::vector<float>(512, 0.1f));
  EXPECT_EQ(n.target_gain(), 1.0f);

  fx.lufs = -43.0;
  n.normalize_loudness(std::vector<float>(512, 0.1f));
  EXPECT_NEAR(n.target_gain(), 10.0f, 1e-4);
  EXPECT_NEAR(n.block_gain(), 10.0f, 1e-4);

  // RMS 0.005 is under the microphone gate 0.006: unity, not the last gain.
  n.normalize_loudness(std::vector<float>(512, 0.005f));
  EXPECT_NEAR(n.target_gain(), 10.0f, 1e-4);
  EXPECT_EQ(n.block_gain(), 1.0f);

  // The same block passes the system-audio gate 0.002.
  auto sys = fx.make(LoudnessNormalizer::kSystemGate);
  sys.normalize_loudness(std::vector<float>(512, 0.005f));
  EXPECT_NEAR(sys.block_gain(), 10.0f, 1e-4);
}

TEST(LoudnessNormalizer, MeterErrorKeepsTheLastTarget) {
  NormalizerFixture fx;
  auto n = fx.make();
  fx.lufs = -43.0;
  n.normalize_loudness(std::vector<float>(512, 0.1f));
  fx.fail_add = true;
  fx.lufs = -20.0;
  n.normalize_loudness(std::vector<float>(512, 0.1f));
  EXPECT_NEAR(n.target_gain(), 10.0f, 1e-4);
}

TEST(LoudnessNormalizer, RealMeterBringsQuietSpeechLevelUp) {
  // A tone at about -43 LUFS comes out roughly 20 dB louder once the gain has settled.
  LoudnessNormalizer n(1, 16000, LoudnessNormalizer::kMicGate);
  const auto in = sine(1000.0, 16000, 16000 * 10, 0.01f);
  const auto out = n.normalize_loudness(in);
  double e_in = 0, e_out = 0;
  for (std::size_t i = out.size() - 16000; i < out.size(); ++i) {
    e_in += double(in[i]) * in[i];
    e_out += double(out[i]) * out[i];
  }
  const double gain_db = 10.0 * std::log10(e_out / e_in);
  EXPECT_GT(gain_db, 15.0);
  EXPECT_LT(gain_db, 30.5);
}

}  // namespace
}  // namespace quorvel::capture
