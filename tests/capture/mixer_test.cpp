// Sample conversion, downmixing and the mixer.

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_mixer.h"
#include "capture/sample_convert.h"
#include "capture_fakes.h"
#include "support/log_capture.h"

namespace quorvel::capture {
namespace {

using platform::AudioData;
using platform::SampleFormat;

TEST(SampleConvert, DeviceFormatsToFloat) {
  const std::vector<std::int16_t> i16{32767, -32768, 0, 16384};
  const std::vector<std::uint16_t> u16{0, 65535, 32768};
  std::vector<float> scratch;
  auto a = as_f32(AudioData{i16.data(), i16.size(), SampleFormat::I16}, scratch);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[1], -1.0000305f);  // not clamped here; the mixer clamps
  EXPECT_EQ(a[2], 0.0f);
  EXPECT_FLOAT_EQ(a[3], 16384.0f / 32767.0f);
  auto b = as_f32(AudioData{u16.data(), u16.size(), SampleFormat::U16}, scratch);
  EXPECT_EQ(b[0], -1.0f);
  EXPECT_FLOAT_EQ(b[1], 0.9999695f);
  EXPECT_EQ(b[2], 0.0f);
  const std::vector<float> f32{0.25f, -2.0f};
  auto c = as_f32(AudioData{f32.data(), f32.size(), SampleFormat::F32}, scratch);
  EXPECT_EQ(c.data(), f32.data()) << "float buffers are passed on without a copy";
}

TEST(SampleConvert, ChainsReadOnlyTheirFormats) {
  const struct {
    SampleFormat format;
    bool mic;
    bool system;
  } cases[] = {{SampleFormat::F32, true, true},  {SampleFormat::I16, true, true},
               {SampleFormat::U16, true, false}, {SampleFormat::I32, false, false},
               {SampleFormat::U8, false, false}, {SampleFormat::F64, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mic_reads(c.format), c.mic) << platform::sample_format_name(c.format);
    EXPECT_EQ(system_reads(c.format), c.system) << platform::sample_format_name(c.format);
  }
}

TEST(SampleConvert, DownmixAveragesFramesAndDropsATrailingPartialOne) {
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f, 0.6f, 0.0f, 0.9f}, 2),
            (std::vector<float>{0.3f, 0.0f, 0.3f}));
  std::vector<float> six{1, 2, 3, 4, 5, 9};
  EXPECT_EQ(downmix_to_mono(six, 6), std::vector<float>{4.0f});
  EXPECT_EQ(downmix_to_mono(six, 1), six);
  EXPECT_EQ(downmix_to_mono(six, 0), six);
}

// --- mixer -------------------------------------------------------------------------------------

AudioChunk chunk(std::size_t n, float value, std::uint64_t run = 1, std::int64_t at_ns = 0) {
  return AudioChunk{std::vector<float>(n, value), SysTime(Nanos(at_ns)), run};
}

struct MixerFixture {
  MixerFixture() {
    auto [tx, rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
    system_tx = std::move(tx);
    system_rx = std::move(rx);
  }
  ChunkSender system_tx;
  ChunkReceiver system_rx;
  AudioMixer mixer;
};

TEST(Mixer, PendingSystemAudioFillsMicrophoneChunks) {
  // mic sizes, system chunk sizes queued before, expected pending after each mic chunk
  const struct {
    std::vector<std::size_t> system;
    std::vector<std::size_t> mic;
    std::vector<std::size_t> pending_after;
    std::vector<std::size_t> left_in_channel;
  } cases[] = {
      {{}, {160}, {0}, {0}},
      {{100, 100}, {160, 160}, {40, 0}, {0, 0}},
      {{500, 500}, {160, 160}, {340, 180}, {1, 1}},
      {{100, 100, 100}, {160}, {40}, {1}},
  };
  for (const auto& c : cases) {
    MixerFixture fx;
    for (auto n : c.system) fx.system_tx.try_send(chunk(n, 0.25f));
    for (std::size_t i = 0; i < c.mic.size(); ++i) {
      AudioChunk out = fx.mixer.mix(chunk(c.mic[i], 0.5f), fx.system_rx);
      EXPECT_EQ(out.samples.size(), c.mic[i]);
      EXPECT_EQ(fx.mixer.pending(), c.pending_after[i]) << "case with " << c.system.size();
      EXPECT_EQ(fx.system_rx.size(), c.left_in_channel[i]);
    }
  }
}

TEST(Mixer, AddsSampleBySampleAndClamps) {
  MixerFixture fx;
  fx.system_tx.try_send(AudioChunk{{0.5f, -0.4f, 0.1f, 0.2f}, {}, 1});
  AudioChunk out = fx.mixer.mix(AudioChunk{{0.8f, -0.9f, 0.2f, -0.2f, 1.5f}, {}, 1}, fx.system_rx);
  // A short system part is padded at its end: the last microphone sample is only clamped.
  EXPECT_EQ(out.samples, (std::vector<float>{1.0f, -1.0f, 0.3f, 0.0f, 1.0f}));
}

TEST(Mixer, MixedChunkKeepsTheMicrophoneTime) {
  MixerFixture fx;
  fx.system_tx.try_send(chunk(160, 0.1f, 1, 999));
  AudioChunk out = fx.mixer.mix(chunk(160, 0.1f, 1, 42), fx.system_rx);
  EXPECT_EQ(out.at, SysTime(Nanos(42)));
}

TEST(Mixer, SystemAudioOfAnEndedRunIsNeverMixedIntoTheNextOne) {
  MixerFixture fx;
  // Run 1: 500 samples of system audio arrive, only 160 are used before capture stops.
  fx.system_tx.try_send(chunk(500, 0.3f, 1));
  fx.mixer.mix(chunk(160, 0.0f, 1), fx.system_rx);
  EXPECT_EQ(fx.mixer.pending(), 340u);
  // More system audio of run 1 is still queued when run 2 starts, then run 2's own arrives.
  fx.system_tx.try_send(chunk(200, 0.3f, 1));
  fx.system_tx.try_send(chunk(160, 0.05f, 2));
  AudioChunk out = fx.mixer.mix(chunk(160, 0.0f, 2), fx.system_rx);
  EXPECT_EQ(out.samples, std::vector<float>(160, 0.05f));
  EXPECT_EQ(fx.mixer.stale_samples(), 540u);
}

TEST(Mixer, MicrophoneLeftoversOfAnEndedRunDoNotTakeTheNextRunsSystemAudio) {
  MixerFixture fx;
  fx.system_tx.try_send(chunk(160, 0.2f, 2));
  // A microphone chunk of run 1 still queued: padded with silence, run 2's audio is kept.
  EXPECT_EQ(fx.mixer.mix(chunk(160, 0.1f, 1), fx.system_rx).samples, std::vector<float>(160, 0.1f));
  EXPECT_EQ(fx.mixer.mix(chunk(160, 0.1f, 2), fx.system_rx).samples,
            std::vector<float>(160, 0.1f + 0.2f));
}

TEST(Mixer, LevelIsTheRmsAndNonFiniteLevelsAreNull) {
  EXPECT_FLOAT_EQ(rms_level(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 0.5f);
  EXPECT_EQ(rms_level({}), 0.0f);
  EXPECT_EQ(json::compact(level_payload(0.1f)), R"({"level":0.1})");
  EXPECT_EQ(json::compact(level_payload(std::numeric_limits<float>::quiet_NaN())),
            R"({"level":null})");
}

TEST(Mixer, DropsAreLoggedAtMostEvery30Seconds) {
  test::LogCapture logs("warn");
  DropReport report;
  const std::chrono::steady_clock::time_point t0{};
  report.update(t0, {0, 0, 0});
  report.update(t0, {3, 0, 1});
  report.update(t0 + std::chrono::seconds(10), {5, 0, 1});
  report.update(t0 + std::chrono::seconds(31), {5, 2, 1});
  report.update(t0 + std::chrono::seconds(90), {5, 2, 1});
  const std::string text = logs.text();
  EXPECT_EQ(test::LogCapture::count(text, "capture channels full"), 2) << text;
  EXPECT_NE(text.find("dropped 3 microphone, 0 system-audio and 1 mixed chunk(s)"), std::string::npos);
  EXPECT_NE(text.find("dropped 2 microphone, 2 system-audio and 0 mixed chunk(s)"), std::string::npos);
}

TEST(Mixer, ThreadReportsLevelsDropsWhenTheTranscriberLagsAndEndsWithItsSenders) {
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto [mixed_tx, mixed_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  test::RecordingSink events;
  std::thread mixer([&, mic = std::move(mic_rx), sys = std::move(sys_rx),
                     mixed = std::move(mixed_tx)]() mutable {
    run_audio_mixer(std::move(mic), std::move(sys), std::move(mixed), events, system_clock());
  });
  // Nobody reads the mixed channel: it fills at 256 chunks and the rest is lost, counted.
  for (int i = 0; i < 300; ++i) {
    while (mic_tx.try_send(chunk(160, 0.5f, 1, i)) != TrySend::Sent) std::this_thread::yield();
  }
  mic_tx = ChunkSender();  // the last sender goes: the mixer ends
  mixer.join();
  EXPECT_EQ(mixed_rx.size(), kCaptureChannelCapacity);
  EXPECT_EQ(mixed_rx.try_recv()->at, SysTime(Nanos(0)));
  // 300 chunks in far less than 90 ms: one level.
  const auto levels = events.named("audio:level");
  ASSERT_GE(levels.size(), 1u);
  EXPECT_LT(levels.size(), 300u);
  EXPECT_DOUBLE_EQ(levels[0]["level"].get<double>(), 0.5);
}

TEST(Mixer, LevelsReachAListeningPageAtMostEvery90Milliseconds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    int at_ms;
    float level;
  };
  struct Case {
    const char* name;
    bool listening;
    std::vector<Step> chunks;
    std::string sent;
  };
  const Case cases[] = {
      {"the first level goes at once, then the loudest of each 90 ms", true,
       {{0, 0.25f}, {10, 0.5f}, {50, 0.25f}, {90, 0.125f}, {100, 0.0f}, {185, 0.0f}},
       R"([{"level":0.25},{"level":0.5},{"level":0.0}])"},
      {"a level that is not finite is not hidden by a louder one", true, {{0, 0.25f}, {10, nan}, {20, 0.75f}, {95, 0.0f}},
       R"([{"level":0.25},{"level":null}])"},
      {"no page listens: nothing is built or sent", false, {{0, 0.5f}, {100, 0.5f}, {200, 0.5f}}, "[]"},
      {"silence below the meters' floor goes once, and sound after it at once", true,
       {{0, 0.0f}, {100, 0.0f}, {200, 0.0005f}, {300, 0.0f}, {310, 0.25f}, {400, 0.0f}, {500, 0.0f}},
       R"([{"level":0.0},{"level":0.25},{"level":0.0}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingSink events;
    events.set_listening(c.listening);
    LevelReport report;
    const std::chrono::steady_clock::time_point t0{};
    for (const Step& step : c.chunks) {
      // A constant chunk's level is its value.
      const std::vector<float> samples(160, step.level);
      report.add(samples, t0 + std::chrono::milliseconds(step.at_ms), events);
    }
    json::Json sent = json::Json::array();
    for (auto& payload : events.named("audio:level")) sent.push_back(payload);
    EXPECT_EQ(json::compact(sent), c.sent);
  }
}

}  // namespace
}  // namespace quorvel::capture
