// Opening the microphone and the system audio through the device layer, with fake devices.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capture/mic_capture.h"
#include "capture/system_audio.h"
#include "capture_fakes.h"

namespace quorvel::capture {
namespace {

using platform::SampleFormat;
using test::FakeAudioHost;

struct Channel {
  Channel() {
    auto [t, r] = make_channel<AudioChunk>(kCaptureChannelCapacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  ChunkOutlet outlet(std::uint64_t run = 1) { return ChunkOutlet(tx, run, system_clock()); }
  std::size_t samples() {
    std::size_t n = 0;
    while (auto c = rx.try_recv()) n += c->samples.size();
    return n;
  }
  ChunkSender tx;
  ChunkReceiver rx;
};

TEST(InputDevices, DefaultFirstThenReadableNamesInLayerOrder) {
  FakeAudioHost host;
  host.inputs = {FakeAudioHost::input("a", "Headset"), FakeAudioHost::input("b", std::nullopt),
                 FakeAudioHost::input("c", "Headset"), FakeAudioHost::input("d", "Built-in")};
  EXPECT_EQ(*list_input_devices(host),
            (std::vector<std::string>{"default", "Headset", "Headset", "Built-in"}));
  host.inputs.clear();
  EXPECT_EQ(*list_input_devices(host), std::vector<std::string>{"default"});
  host.enumerate_error = Error("Connection refused");
  EXPECT_EQ(list_input_devices(host).error().what(), "Connection refused");
}

TEST(MicStream, DeviceSelection) {
  const struct {
    std::string setting;
    std::string opened;  // device id, or the error text
    bool ok;
  } cases[] = {
      {"default", "b", true},
      {"Headset", "a", true},  // two devices share the name: the first is opened
      {"Built-in", "b", true},
      {"headset", "input device not found: headset", false},
      {"Default", "input device not found: Default", false},
      {"", "input device not found: ", false},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    host.inputs = {FakeAudioHost::input("a", "Headset"), FakeAudioHost::input("c", "Headset"),
                   FakeAudioHost::input("b", "Built-in"), FakeAudioHost::input("x", std::nullopt)};
    host.default_input = host.inputs[2];
    for (const char* id : {"a", "b", "c"}) host.configs[id] = {48000, 2, SampleFormat::F32};
    Channel ch;
    auto opened = open_mic_stream(host, c.setting, ch.outlet());
    ASSERT_EQ(opened.has_value(), c.ok) << c.setting;
    if (c.ok) {
      EXPECT_EQ(host.open_streams(c.opened).size(), 1u) << c.setting;
    } else {
      EXPECT_EQ(opened.error().what(), c.opened);
    }
  }
}

TEST(MicStream, FailuresOfTheLayerAndOfTheDevice) {
  const struct {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::string error;
  } cases[] = {
      {"no default", [](FakeAudioHost& h) { h.default_input.reset(); }, "no default input device"},
      {"i32", [](FakeAudioHost& h) { h.configs["mic"].format = SampleFormat::I32; },
       "unsupported mic sample format: I32"},
      {"u8", [](FakeAudioHost& h) { h.configs["mic"].format = SampleFormat::U8; },
       "unsupported mic sample format: U8"},
      {"enumeration", [](FakeAudioHost& h) { h.enumerate_error = Error("Access denied"); },
       "Access denied"},
      {"build", [](FakeAudioHost& h) { h.build_error = Error("No such entity"); }, "No such entity"},
      {"start", [](FakeAudioHost& h) { h.start_error = Error("Device busy"); }, "Device busy"},
  };
  for (const auto& c : cases) {
    auto host = FakeAudioHost::standard();
    c.setup(*host);
    Channel ch;
    auto opened = open_mic_stream(*host, "default", ch.outlet());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().what(), c.error) << c.name;
    EXPECT_TRUE(host->open_streams("mic").empty()) << c.name << ": a failed open keeps nothing";
  }
}

TEST(MicStream, ChainTurnsDeviceBuffersInto16kChunks) {
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    auto host = FakeAudioHost::standard(format);
    host->configs["mic"].channels = 2;
    Channel ch;
    auto opened = open_mic_stream(*host, "default", ch.outlet(7));
    ASSERT_TRUE(opened) << opened.error().what();
    auto stream = host->open_streams("mic").at(0);
    EXPECT_TRUE(stream->started);
    // 5 ms of stereo at about 0.1 in the device's format.
    auto feed = [&] {
      if (format == SampleFormat::F32) {
        stream->feed(std::vector<float>(480, 0.1f));
      } else if (format == SampleFormat::I16) {
        stream->feed(std::vector<std::int16_t>(480, 3000));
      } else {
        stream->feed(std::vector<std::uint16_t>(480, 35000));
      }
    };
    // Too short for a 10 ms denoiser frame, so nothing is sent yet.
    feed();
    EXPECT_EQ(ch.rx.size(), 0u) << platform::sample_format_name(format);
    // A second of audio comes out as about a second at 16 kHz, stamped with the run.
    for (int i = 0; i < 199; ++i) feed();
    auto first = ch.rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->run, 7u);
    // The limiter's delay line puts 10 ms of zeros before the first real sample.
    EXPECT_EQ(first->samples[0], 0.0f);
    EXPECT_NEAR(double(first->samples.size() + ch.samples()), 16000.0, 200.0);
  }
}

TEST(MicStream, StreamErrorIsLoggedAndRemembered) {
  auto host = FakeAudioHost::standard();
  Channel ch;
  auto opened = open_mic_stream(*host, "default", ch.outlet());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->health->failure());
  host->open_streams("mic").at(0)->fail("Entity killed");
  ASSERT_TRUE(opened->health->failure());
  EXPECT_EQ(opened->health->failure()->what(), "Entity killed");
}

// --- loopback ----------------------------------------------------------------------------------

constexpr std::chrono::milliseconds kOpenLimit{2000};

TEST(Loopback, StartsOneKeeperAndStopsIt) {
  auto host = FakeAudioHost::standard();
  LoopbackSource source(host, kOpenLimit);
  source.stop();  // idle: nothing happens
  Channel ch;
  ASSERT_TRUE(source.start(ch.outlet()));
  EXPECT_TRUE(source.running());
  ASSERT_TRUE(source.start(ch.outlet()));  // the first stream is closed before the second opens
  EXPECT_EQ(host->builds("speakers"), 2);
  EXPECT_EQ(host->open_streams("speakers").size(), 1u);
  source.stop();
  EXPECT_FALSE(source.running());
  EXPECT_TRUE(host->open_streams("speakers").empty());
}

TEST(Loopback, StereoAt48kBecomes16kMono) {
  auto host = FakeAudioHost::standard();
  LoopbackSource source(host, kOpenLimit);
  Channel ch;
  ASSERT_TRUE(source.start(ch.outlet()));
  auto stream = host->open_streams("speakers").at(0);
  // 10 ms buffers of 960 interleaved samples; the resampler's look-ahead delays the first.
  stream->feed(std::vector<float>(960, 0.0f));
  auto first = ch.rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples.size(), 151u);
  EXPECT_EQ(first->samples, std::vector<float>(151, 0.0f)) << "silence passes as zeros";
  stream->feed(std::vector<float>(960, 0.0f));
  EXPECT_EQ(ch.rx.try_recv()->samples.size(), 160u);
}

TEST(Loopback, FailuresToStart) {
  const struct {
    const char* name;
    std::function<void(FakeAudioHost&)> setup;
    std::string error;
  } cases[] = {
      {"no output", [](FakeAudioHost& h) { h.default_output.reset(); }, "no default output device"},
      {"i32", [](FakeAudioHost& h) { h.configs["speakers"].format = SampleFormat::I32; },
       "unsupported system audio sample format: I32"},
      {"u16", [](FakeAudioHost& h) { h.configs["speakers"].format = SampleFormat::U16; },
       "unsupported system audio sample format: U16"},
      {"build", [](FakeAudioHost& h) { h.build_error = Error("Bad state"); }, "Bad state"},
  };
  for (const auto& c : cases) {
    auto host = FakeAudioHost::standard();
    c.setup(*host);
    LoopbackSource source(host, kOpenLimit);
    Channel ch;
    auto started = source.start(ch.outlet());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().what(), c.error);
    EXPECT_FALSE(source.running());
  }
}

TEST(Loopback, HungOpenIsAnErrorAndTheLateStreamIsClosed) {
  auto host = FakeAudioHost::standard();
  host->hang_builds = true;
  LoopbackSource source(host, std::chrono::milliseconds(50));
  Channel ch;
  const auto begin = std::chrono::steady_clock::now();
  auto started = source.start(ch.outlet());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "the system audio did not open within 50 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_FALSE(source.running());
  // The server answers at last: the keeper that gave up closes the stream it gets.
  host->set([](FakeAudioHost& h) { h.hang_builds = false; });
  for (int i = 0; i < 400 && (host->built("speakers") == 0 || !host->open_streams("speakers").empty());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(host->built("speakers"), 1);
  EXPECT_TRUE(host->open_streams("speakers").empty());
  // And a new start works normally.
  ASSERT_TRUE(source.start(ch.outlet()));
  EXPECT_EQ(host->open_streams("speakers").size(), 1u);
}

TEST(Loopback, StreamFailureIsReported) {
  auto host = FakeAudioHost::standard();
  LoopbackSource source(host, kOpenLimit);
  Channel ch;
  ASSERT_TRUE(source.start(ch.outlet()));
  EXPECT_FALSE(source.failure());
  host->open_streams("speakers").at(0)->fail("Entity killed");
  ASSERT_TRUE(source.failure());
  EXPECT_EQ(source.failure()->what(), "Entity killed");
  source.stop();
  EXPECT_FALSE(source.failure());
}

}  // namespace
}  // namespace quorvel::capture
