// The WAV-file device: reading WAV files, and playing them as the microphone and the system
// audio in real time or as fast as possible.

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/mic_capture.h"
#include "capture/system_audio.h"
#include "platform/file_audio_host.h"
#include "platform/wav_file.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

struct WavSpec {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  bool extensible = false;
  bool chunk_before_data = false;
};

void put16(std::string& s, std::uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

void write_wav(const std::filesystem::path& path, const WavSpec& spec, const std::string& data) {
  std::string fmt;
  put16(fmt, spec.extensible ? 0xFFFE : spec.tag);
  put16(fmt, spec.channels);
  put32(fmt, spec.rate);
  put32(fmt, spec.rate * spec.channels * spec.bits / 8);
  put16(fmt, std::uint16_t(spec.channels * spec.bits / 8));
  put16(fmt, spec.bits);
  if (spec.extensible) {
    put16(fmt, 22);
    put16(fmt, spec.bits);
    put32(fmt, 0);
    put16(fmt, spec.tag);
    fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, std::uint32_t(fmt.size()));
  body += fmt;
  if (spec.chunk_before_data) {
    body += "LIST";
    put32(body, 3);
    body += "abc";
    body.push_back('\0');  // padding of the odd-sized chunk
  }
  body += "data";
  put32(body, std::uint32_t(data.size()));
  body += data;
  std::string file = "RIFF";
  put32(file, std::uint32_t(body.size()));
  file += body;
  std::ofstream(path, std::ios::binary) << file;
}

std::string pcm16(const std::vector<std::int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

TEST(WavReader, FormatsAndChunks) {
  test::TempDir dir;
  const struct {
    const char* name;
    WavSpec spec;
    std::optional<StreamConfig> config;
    std::string error;
  } cases[] = {
      {"pcm16 stereo", {1, 2, 44100, 16}, StreamConfig{44100, 2, SampleFormat::I16}, ""},
      {"float", {3, 1, 48000, 32}, StreamConfig{48000, 1, SampleFormat::F32}, ""},
      {"double", {3, 1, 48000, 64}, StreamConfig{48000, 1, SampleFormat::F64}, ""},
      {"pcm8", {1, 1, 8000, 8}, StreamConfig{8000, 1, SampleFormat::U8}, ""},
      {"pcm32", {1, 2, 96000, 32}, StreamConfig{96000, 2, SampleFormat::I32}, ""},
      {"extensible float", {3, 2, 48000, 32, true}, StreamConfig{48000, 2, SampleFormat::F32}, ""},
      {"list chunk first", {1, 1, 16000, 16, false, true}, StreamConfig{16000, 1, SampleFormat::I16}, ""},
      {"pcm24", {1, 1, 48000, 24}, std::nullopt, "unsupported WAV sample width: 24 bits"},
      {"adpcm", {2, 1, 48000, 4}, std::nullopt, "unsupported WAV format tag 2"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / (std::string(c.name) + ".wav");
    write_wav(path, c.spec, std::string(64, '\0'));
    auto reader = WavReader::open(path);
    if (c.config) {
      ASSERT_TRUE(reader) << c.name << ": " << reader.error().what();
      EXPECT_EQ(reader->config(), *c.config) << c.name;
    } else {
      ASSERT_FALSE(reader) << c.name;
      EXPECT_EQ(reader.error().what(), c.error);
    }
  }
  std::ofstream(dir.path() / "text.wav") << "hello, not audio";
  EXPECT_EQ(WavReader::open(dir.path() / "text.wav").error().what(),
            (dir.path() / "text.wav").string() + " is not a WAV file");
  EXPECT_FALSE(WavReader::open(dir.path() / "missing.wav"));
}

TEST(WavReader, ReadsWholeFramesUntilTheDataEnds) {
  test::TempDir dir;
  const auto path = dir.path() / "s.wav";
  // 5 stereo frames, and a stray byte that is no whole frame.
  write_wav(path, {1, 2, 16000, 16}, pcm16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + "x");
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  std::vector<std::byte> buffer;
  ASSERT_TRUE(reader->read_frames(3, buffer));
  EXPECT_EQ(buffer.size(), 12u);
  ASSERT_TRUE(reader->read_frames(3, buffer));
  ASSERT_EQ(buffer.size(), 8u);
  std::int16_t last = 0;
  std::memcpy(&last, buffer.data() + 6, 2);
  EXPECT_EQ(last, 10);
  ASSERT_TRUE(reader->read_frames(3, buffer));
  EXPECT_TRUE(buffer.empty());
}

struct FileFixture {
  FileFixture() {
    // One second of a 16-bit stereo tone at 48 kHz as the microphone.
    std::vector<std::int16_t> samples(48000 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t((i / 2) % 100 * 100);
    write_wav(mic, {1, 2, 48000, 16}, pcm16(samples));
    write_wav(system, {3, 1, 44100, 32}, std::string(44100 / 2 * 4, '\0'));
  }
  test::TempDir dir;
  std::filesystem::path mic = dir.path() / "meeting.wav";
  std::filesystem::path system = dir.path() / "speakers.wav";
};

TEST(FileAudioHost, SettingsFromTheEnvironment) {
  test::ScopedEnv env;
  env.set("QUORVEL_AUDIO_MIC_FILE", std::nullopt).set("QUORVEL_AUDIO_SYSTEM_FILE", std::nullopt);
  EXPECT_FALSE(file_audio_settings_from_env());
  env.set("QUORVEL_AUDIO_SYSTEM_FILE", "/tmp/s.wav").set("QUORVEL_AUDIO_FILE_PACE", "fast");
  auto settings = file_audio_settings_from_env();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->microphone);
  EXPECT_EQ(settings->system_audio, std::filesystem::path("/tmp/s.wav"));
  EXPECT_EQ(settings->pace, FilePace::Fast);
  env.set("QUORVEL_AUDIO_FILE_PACE", "slow");
  EXPECT_EQ(file_audio_settings_from_env()->pace, FilePace::RealTime);
}

TEST(FileAudioHost, DevicesAreTheFiles) {
  FileFixture fx;
  auto host = make_file_audio_host({fx.mic, std::nullopt, FilePace::Fast});
  EXPECT_EQ(*capture::list_input_devices(*host), (std::vector<std::string>{"default", "meeting.wav"}));
  EXPECT_FALSE(*host->default_output_device());
  auto [tx, rx] = make_channel<capture::AudioChunk>(capture::kCaptureChannelCapacity);
  capture::LoopbackSource loopback(host, 1000ms);
  auto started = loopback.start(capture::ChunkOutlet(tx, 1, system_clock()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "no default output device");

  auto micless = make_file_audio_host({std::nullopt, fx.system, FilePace::Fast});
  auto opened = capture::open_mic_stream(*micless, "default", capture::ChunkOutlet(tx, 1, system_clock()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().what(), "no default input device");
}

std::size_t drain(capture::ChunkReceiver& rx, std::chrono::milliseconds quiet) {
  std::size_t samples = 0;
  while (auto chunk = rx.recv_for(quiet)) samples += chunk->samples.size();
  return samples;
}

TEST(FileAudioHost, PlaysAsTheMicrophoneFastOrInRealTime) {
  FileFixture fx;
  for (auto pace : {FilePace::Fast, FilePace::RealTime}) {
    auto host = make_file_audio_host({fx.mic, fx.system, pace});
    auto [tx, rx] = make_channel<capture::AudioChunk>(capture::kCaptureChannelCapacity);
    const auto begin = std::chrono::steady_clock::now();
    auto opened = capture::open_mic_stream(*host, "meeting.wav", capture::ChunkOutlet(tx, 1, system_clock()));
    ASSERT_TRUE(opened) << opened.error().what();
    std::size_t samples = 0;
    if (pace == FilePace::Fast) {
      samples = drain(rx, 300ms);
    } else {
      // Half-way through the second, no more has arrived than the time gone by (and one buffer
      // of 100 ms) allows. (Less may have: a loaded machine can hold the device's thread back.)
      std::this_thread::sleep_for(500ms);
      const std::size_t half = drain(rx, 0ms);
      const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      EXPECT_LE(double(half), gone * 16000.0 + 1600.0);
      samples = half + drain(rx, 300ms);
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 950ms);
    }
    // A second at 48 kHz comes out as about a second at 16 kHz (the denoiser's last partial
    // frame and the resamplers' look-ahead stay behind).
    EXPECT_NEAR(double(samples), 16000.0, 200.0);
  }
}

TEST(FileAudioHost, PlaysAsTheSystemAudio) {
  FileFixture fx;
  auto host = make_file_audio_host({fx.mic, fx.system, FilePace::Fast});
  auto [tx, rx] = make_channel<capture::AudioChunk>(capture::kCaptureChannelCapacity);
  capture::LoopbackSource loopback(host, 1000ms);
  ASSERT_TRUE(loopback.start(capture::ChunkOutlet(tx, 1, system_clock())));
  EXPECT_NEAR(double(drain(rx, 300ms)), 8000.0, 100.0);
  loopback.stop();
}

}  // namespace
}  // namespace quorvel::platform
