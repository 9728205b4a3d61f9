// Cost of the microphone and the loopback conditioning chains, fed 10 ms device buffers of
// stereo speech-like audio, as a fraction of real time on one core; and the tabled resampler
// against the kernel evaluated per tap as the formula reads, measured side by side.
//
// Run: build/bench_audio_chains [seconds of audio, default 60]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

#include "capture/mic_capture.h"
#include "capture/resampler.h"
#include "capture/system_audio.h"

using namespace quorvel;
using namespace quorvel::capture;

namespace {

// Interleaved stereo: voiced bursts (a few harmonics under a syllable envelope) over a noise
// floor, with pauses, so the denoiser, the gate and the normaliser all do their work.
std::vector<float> speech_like(std::uint32_t rate, double seconds) {
  const std::size_t frames = std::size_t(rate * seconds);
  std::vector<float> out(frames * 2);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t));
    const double talking = std::fmod(t, 4.0) < 3.0 ? 1.0 : 0.0;
    const double f0 = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.5 * t);
    double voice = 0;
    for (int h = 1; h <= 6; ++h) voice += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.01;
    const float s = float(0.1 * voice * syllable * talking + noise);
    out[2 * i] = s;
    out[2 * i + 1] = 0.9f * s;
  }
  return out;
}

// The best of a few runs of feeding the whole input in 10 ms buffers, in seconds.
double time_best(const std::function<void()>& run, int repeats = 5) {
  double best = 1e9;
  for (int r = 0; r < repeats; ++r) {
    const auto begin = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  return best;
}

void chain_costs(std::uint32_t rate, double seconds) {
  const auto input = speech_like(rate, seconds);
  const std::size_t buffer = rate / 100 * 2;
  auto [tx, rx] = make_channel<AudioChunk>(1 << 20);

  auto feed = [&](auto& chain) {
    for (std::size_t pos = 0; pos + buffer <= input.size(); pos += buffer) {
      chain.process(std::span(input).subspan(pos, buffer));
      while (rx.try_recv()) {
      }
    }
  };
  const double mic = time_best([&] {
    MicChain chain(ChunkOutlet(tx, 1, system_clock()), 2, rate);
    feed(chain);
  });
  const double loopback = time_best([&] {
    SystemChain chain(ChunkOutlet(tx, 1, system_clock()), 2, rate);
    feed(chain);
  });
  std::printf("%6u Hz stereo  microphone chain  %.3f%% of real time  (%.1f us per second of audio)\n",
              rate, 100.0 * mic / seconds, 1e6 * mic / seconds);
  std::printf("%6u Hz stereo  loopback chain    %.3f%% of real time  (%.1f us per second of audio)\n",
              rate, 100.0 * loopback / seconds, 1e6 * loopback / seconds);
}

void resampler_ratio(std::uint32_t in, std::uint32_t out, double seconds) {
  auto stereo = speech_like(in, seconds);
  std::vector<float> mono(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = stereo[2 * i];
  const std::size_t buffer = in / 100;
  auto run = [&](Resampler::Kernel kernel) {
    return time_best([&] {
      Resampler r(in, out, kernel);
      for (std::size_t pos = 0; pos + buffer <= mono.size(); pos += buffer) {
        r.resample(std::span(mono).subspan(pos, buffer));
      }
    }, 3);
  };
  const double tabled = run(Resampler::Kernel::Tabled);
  const double direct = run(Resampler::Kernel::Direct);
  std::printf("resampler %u -> %u  tabled %.3f%%, per-tap formula %.3f%% of real time: %.1fx faster\n",
              in, out, 100.0 * tabled / seconds, 100.0 * direct / seconds, direct / tabled);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::printf("capture chains, %.0f s of input in 10 ms buffers, best of 5 runs, one core\n", seconds);
  chain_costs(48000, seconds);
  chain_costs(44100, seconds);
  resampler_ratio(48000, 16000, seconds / 4);
  resampler_ratio(44100, 16000, seconds / 4);
  resampler_ratio(44100, 48000, seconds / 4);
  return 0;
}
