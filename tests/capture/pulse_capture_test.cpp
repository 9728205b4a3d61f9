// Capture against a real PulseAudio daemon of the test's own: a null sink as the speakers and a
// virtual microphone fed through a second null sink, with espeak-ng speech played into both.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_devices.h"
#include "capture/audio_mixer.h"
#include "capture/device_opener.h"
#include "capture/audio_threads.h"
#include "capture/mic_capture.h"
#include "capture_fakes.h"
#include "platform/pulse_audio_host.h"
#include "platform/wav_file.h"
#include "pulse_server.h"
#include "support/run_process.h"
#include "transcriber/pipeline.h"
#include "transcriber/transcriber_fakes.h"

namespace quorvel::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScript =
    "load-module module-null-sink sink_name=test_out rate=48000 channels=2 "
    "sink_properties=device.description=TestOutput\n"
    "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 format=float32le "
    "sink_properties=device.description=MicFeed\n"
    "load-module module-remap-source source_name=test_mic master=mic_feed.monitor "
    "source_properties=device.description=TestMic\n"
    "set-default-sink test_out\n"
    "set-default-source test_mic\n";

std::vector<float> read_wav_mono(const std::filesystem::path& path) {
  auto reader = platform::WavReader::open(path);
  EXPECT_TRUE(reader) << reader.error().what();
  std::vector<float> out;
  std::vector<std::byte> buffer;
  while (reader->read_frames(4096, buffer) && !buffer.empty()) {
    const auto* s = reinterpret_cast<const std::int16_t*>(buffer.data());
    for (std::size_t i = 0; i < buffer.size() / 2; i += reader->config().channels) {
      out.push_back(float(s[i]) / 32768.0f);
    }
  }
  return out;
}

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = test::PulseServer::start(kScript, &why_not_).release();
    if (!server_) return;
    const auto dir = server_->dir();
    const auto espeak = test::find_program("espeak-ng");
    const auto sox = test::find_program("sox");
    if (!espeak || !sox) {
      why_not_ = "espeak-ng and sox are needed for the speech";
      return;
    }
    auto run = [](const std::filesystem::path& program, std::vector<std::string> args) {
      return test::run_process(program, args).status == 0;
    };
    const bool made =
        run(*espeak, {"-w", (dir / "a.wav").string(), "one two three"}) &&
        run(*espeak, {"-w", (dir / "b.wav").string(), "hello world, the speakers are talking"}) &&
        run(*sox, {(dir / "b.wav").string(), (dir / "b_late.wav").string(), "pad", "1.5"}) &&
        run(*sox, {(dir / "a.wav").string(), "-r", "16000", (dir / "a16.wav").string()}) &&
        run(*sox, {(dir / "b.wav").string(), "-r", "16000", (dir / "b16.wav").string()});
    if (!made) why_not_ = "espeak-ng or sox failed to make the speech";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_ || !why_not_.empty()) GTEST_SKIP() << "no private PulseAudio: " << why_not_;
    env_.set("PULSE_SERVER", server_->address());
  }

  static test::PulseServer* server_;
  static std::string why_not_;
  test::ScopedEnv env_;
};

test::PulseServer* PulseCapture::server_ = nullptr;
std::string PulseCapture::why_not_;

TEST_F(PulseCapture, ListsSourcesThatAreNotMonitors) {
  auto host = platform::make_pulse_audio_host();
  auto names = list_input_devices(*host);
  ASSERT_TRUE(names) << names.error().what();
  EXPECT_EQ(*names, (std::vector<std::string>{"default", "TestMic"}));
  auto mic = host->default_input_device();
  ASSERT_TRUE(mic && *mic);
  EXPECT_EQ((*mic)->name, "TestMic");
  EXPECT_EQ(host->default_input_config(**mic)->format, platform::SampleFormat::F32);
  auto out = host->default_output_device();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->id, "test_out");
  EXPECT_EQ(*host->default_output_config(**out), (platform::StreamConfig{48000, 2, platform::SampleFormat::I16}));
}

// Where `ref` begins in `signal`, found at 4 kHz from the part of `ref` after its first 0.25 s,
// and the normalised correlation there. (The loudness normaliser lifts the first moments of
// speech after silence, until its meter has heard enough, and the limiter clips them.)
std::pair<std::size_t, double> locate(const std::vector<float>& signal, std::vector<float> ref) {
  constexpr std::size_t kSkip = 4000;
  ref.erase(ref.begin(), ref.begin() + std::min(kSkip, ref.size()));
  auto decimate = [](const std::vector<float>& v) {
    std::vector<double> out(v.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = double(v[4 * i]) + v[4 * i + 1] + v[4 * i + 2] + v[4 * i + 3];
    }
    return out;
  };
  const auto s = decimate(signal);
  const auto r = decimate(ref);
  if (s.size() < r.size()) return {0, 0.0};
  double rr = 0;
  for (double x : r) rr += x * x;
  std::pair<std::size_t, double> best{0, -1.0};
  for (std::size_t lag = 0; lag + r.size() <= s.size(); ++lag) {
    double sr = 0, ss = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      sr += s[lag + i] * r[i];
      ss += s[lag + i] * s[lag + i];
    }
    const double c = ss > 0 ? sr / std::sqrt(ss * rr) : 0.0;
    if (c > best.second) best = {lag * 4, c};
  }
  best.first = best.first >= kSkip ? best.first - kSkip : 0;
  return best;
}

TEST_F(PulseCapture, MicrophoneAndSystemAudioArriveMixedAt16kWithTheirTiming) {
  auto host = platform::make_pulse_audio_host();
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto [mixed_tx, mixed_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto events = std::make_shared<test::RecordingSink>();
  std::thread mixer([&, mic = std::move(mic_rx), sys = std::move(sys_rx),
                     mixed = std::move(mixed_tx)]() mutable {
    run_audio_mixer(std::move(mic), std::move(sys), std::move(mixed), *events, system_clock());
  });
  bool recording = false;
  auto devices = std::make_unique<AudioDevices>(
      host, std::move(mic_tx), std::move(sys_tx), std::make_unique<LoopbackSource>(host, 5000ms),
      AudioDevicesSettings{"default", true},
      CaptureLinks{events, [&](bool on) { recording = on; }, nullptr}, system_clock());
  auto started = devices->start_audio();
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_TRUE(recording);
  ASSERT_TRUE(devices->system_audio_running());

  // Let the streams settle, then play both at once: the speakers' speech starts 1.5 s later.
  ASSERT_TRUE(mixed_rx.recv_for(3s)) << "no audio arrived";
  while (mixed_rx.try_recv()) {
  }
  const SysTime played = system_clock().now();
  auto play_a = server_->play("mic_feed", server_->dir() / "a.wav");
  auto play_b = server_->play("test_out", server_->dir() / "b_late.wav");
  ASSERT_TRUE(play_a && play_b);

  const auto ref_a = read_wav_mono(server_->dir() / "a16.wav");
  const auto ref_b = read_wav_mono(server_->dir() / "b16.wav");
  const std::size_t wanted = std::size_t((1.5 + 0.8) * 16000) + ref_b.size();
  std::vector<float> mixed;
  std::vector<std::pair<std::size_t, SysTime>> chunk_ends;  // sample index after the chunk, at
  while (mixed.size() < wanted) {
    auto chunk = mixed_rx.recv_for(2s);
    ASSERT_TRUE(chunk) << "audio stopped after " << mixed.size() << " samples";
    mixed.insert(mixed.end(), chunk->samples.begin(), chunk->samples.end());
    chunk_ends.emplace_back(mixed.size(), chunk->at);
  }
  int status_a = -1, status_b = -1;
  EXPECT_TRUE(play_a->wait(5s, &status_a) && status_a == 0) << server_->log_tail("paplay-mic_feed.log");
  EXPECT_TRUE(play_b->wait(5s, &status_b) && status_b == 0) << server_->log_tail("paplay-test_out.log");
  devices->stop_audio();
  EXPECT_FALSE(recording);
  devices.reset();
  mixer.join();

  // 16 kHz: samples against the wall time the chunks carry. The slope is fitted over every chunk,
  // since on a loaded machine any single chunk (the first or the last too) can be formed late.
  double mean_t = 0, mean_n = 0;
  const SysTime origin = chunk_ends.front().second;
  for (const auto& [end, at_time] : chunk_ends) {
    mean_t += std::chrono::duration<double>(at_time - origin).count();
    mean_n += double(end);
  }
  mean_t /= double(chunk_ends.size());
  mean_n /= double(chunk_ends.size());
  double tn = 0, tt = 0;
  for (const auto& [end, at_time] : chunk_ends) {
    const double dt = std::chrono::duration<double>(at_time - origin).count() - mean_t;
    tn += dt * (double(end) - mean_n);
    tt += dt * dt;
  }
  ASSERT_GT(tt, 0.0);
  EXPECT_NEAR(tn / tt, 16000.0, 16000.0 * 0.03);

  // Both voices are in the one stream, 1.5 s apart as played. (A player starved of the processor
  // on a loaded machine leaves a gap in what the server plays, which lowers the correlation.)
  const auto [lag_a, corr_a] = locate(mixed, ref_a);
  const auto [lag_b, corr_b] = locate(mixed, ref_b);
  EXPECT_GT(corr_a, 0.35) << "microphone speech not found";
  EXPECT_GT(corr_b, 0.35) << "system-audio speech not found";
  // (The margin is for the two players starting a moment apart on a loaded machine.)
  EXPECT_NEAR((double(lag_b) - double(lag_a)) / 16000.0, 1.5, 0.2);

  // And each voice carries the wall time it was played at.
  auto heard_at = [&](std::size_t index) {
    for (const auto& [end, at_time] : chunk_ends) {
      if (end > index) return at_time - Nanos(std::int64_t(double(end - index) * 1e9 / 16000));
    }
    return chunk_ends.back().second;
  };
  const double delay_a = std::chrono::duration<double>(heard_at(lag_a) - played).count();
  const double delay_b = std::chrono::duration<double>(heard_at(lag_b) - played).count() - 1.5;
  EXPECT_GT(delay_a, -0.05);
  EXPECT_LT(delay_a, 1.0);
  EXPECT_GT(delay_b, -0.05);
  EXPECT_LT(delay_b, 1.0);
  EXPECT_FALSE(events->named("audio:level").empty());
}

TEST_F(PulseCapture, MicrophoneThatDisappearsIsReopenedWhenItReturns) {
  auto load = [&] {
    return server_->pactl({"load-module", "module-remap-source", "source_name=gone_mic",
                           "master=mic_feed.monitor", "source_properties=device.description=GoneMic"});
  };
  auto index = load();
  ASSERT_TRUE(index);
  auto host = platform::make_pulse_audio_host();
  auto [mic_tx, mic_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto [sys_tx, sys_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
  auto events = std::make_shared<test::RecordingSink>();
  auto controller = std::make_shared<CaptureController>();
  ManualClock clock(system_clock().now());
  CaptureLinks links{events, nullptr, nullptr};
  AudioDevices devices(host, std::move(mic_tx), std::move(sys_tx),
                       std::make_unique<LoopbackSource>(host, 5000ms),
                       AudioDevicesSettings{"GoneMic", false}, links, clock);
  DeviceOpener opener(std::move(devices), controller,
                      CapturePlanner(nullptr, [] { return PlanSettings{}; }), links, clock);
  opener.pass();
  ASSERT_TRUE(opener.running());
  ASSERT_TRUE(mic_rx.recv_for(3s));

  ASSERT_TRUE(server_->pactl({"unload-module", index->substr(0, index->find('\n'))}));
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    std::this_thread::sleep_for(20ms);
    opener.pass();
    failed = !opener.running();
  }
  ASSERT_TRUE(failed) << "the stream of a removed source did not fail";
  const auto status = events->named("status:changed");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back()["recording"], false);
  EXPECT_TRUE(status.back().contains("error"));

  ASSERT_TRUE(load());
  clock.advance(1s);
  opener.pass();
  EXPECT_TRUE(opener.running());
  EXPECT_EQ(json::compact(events->named("status:changed").back()), R"({"recording":true})");
  while (mic_rx.try_recv()) {
  }
  EXPECT_TRUE(mic_rx.recv_for(3s)) << "no audio after reopening";
}

// Real wall-clock times for the audio, but a monotonic clock that never moves: no back-off or pass
// interval ever runs out, so only a wake-up (a failure, a device event) can make the opener act.
class FrozenTimers final : public Clock {
 public:
  SysTime now() const override { return system_clock().now(); }
  std::int32_t local_offset(SysTime t) const override { return system_clock().local_offset(t); }
  std::chrono::steady_clock::time_point monotonic() const override { return frozen_.monotonic(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& wake) const override {
    return frozen_.wait_until(lock, cv, deadline, wake);
  }

 private:
  ManualClock frozen_{SysTime{}};
};

TEST_F(PulseCapture, SourceThatGoesAndComesBackWhileSpeechPlaysSplitsTheLineAndReopensAtOnce) {
  const auto dir = server_->dir();
  const auto espeak = test::find_program("espeak-ng");
  ASSERT_EQ(test::run_process(*espeak, {"-w", (dir / "long.wav").string(),
                                        "The committee reviewed every proposal in detail and decided to fund "
                                        "the second project next year."})
                .status,
            0);
  auto load = [&] {
    return server_->pactl({"load-module", "module-remap-source", "source_name=flaky_mic",
                           "master=mic_feed.monitor", "source_properties=device.description=FlakyMic"});
  };
  auto index = load();
  ASSERT_TRUE(index);

  FrozenTimers clock;
  auto events = std::make_shared<test::RecordingSink>();
  AudioThreadsConfig config;
  config.host = platform::make_pulse_audio_host();
  config.controller = std::make_shared<CaptureController>();
  config.painted = std::make_shared<PaintSignal>();
  config.painted->set();
  config.read_plan_settings = [] { return PlanSettings{}; };
  config.devices = AudioDevicesSettings{"FlakyMic", false};
  config.links.events = events;
  config.clock = &clock;
  auto threads = AudioThreads::start(config);
  ASSERT_TRUE(threads.has_value()) << threads.error().what();
  auto store = std::make_shared<test::MemoryLineStore>();
  Model model;
  model.name = "base";
  auto control = std::make_shared<TranscriberControl>("en", model, "/models/base.bin");
  PipelineOptions options;
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("no model built in"); };
  options.load_engine = [](Engine, const std::filesystem::path&) -> Result<std::unique_ptr<SpeechEngine>> {
    return std::unique_ptr<SpeechEngine>(test::engine_saying("words"));
  };
  Result<void> ended;
  std::thread pipeline([&, rx = (*threads)->take_mixed()]() mutable {
    ended = run_pipeline(std::move(rx), PipelineContext{store, control, nullptr, nullptr}, options);
  });
  auto recording_events = [&] {
    std::size_t n = 0;
    for (const auto& e : events->named("status:changed")) n += e["recording"] == true;
    return n;
  };
  auto wait_for = [](auto done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return recording_events() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);

  auto player = server_->play("mic_feed", dir / "long.wav");
  ASSERT_TRUE(player);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(server_->pactl({"unload-module", index->substr(0, index->find('\n'))}));
  const SysTime gone_at = system_clock().now();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(load());
  const SysTime back_at = system_clock().now();
  // No timer can run out: only the server's event brings it back.
  ASSERT_TRUE(wait_for([&] { return recording_events() == 2; }, 3s)) << "not reopened after the source returned";
  int status = -1;
  EXPECT_TRUE(player->wait(20s, &status) && status == 0) << server_->log_tail("paplay-mic_feed.log");
  std::this_thread::sleep_for(2500ms);
  threads->reset();
  pipeline.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().what();

  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  auto ms = [](Nanos d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const SysTime first_end = lines[0].t.instant + std::chrono::milliseconds(lines[0].d);
  // What was heard before the source went, up to when it went (the server's last buffers
  // included), and what was heard after it came back: nothing spans the gap.
  EXPECT_GE(lines[0].d, 800u);
  EXPECT_LE(first_end, gone_at + 300ms) << ms(first_end - gone_at);
  EXPECT_GE(lines[1].t.instant, back_at - 100ms) << ms(lines[1].t.instant - back_at);
  EXPECT_GE(lines[1].d, 1000u);
}

// A sound server that accepts the connection and then never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "silent").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    address_ = "unix:" + path;
  }
  ~SilentServer() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  int fd_ = -1;
  std::string address_;
};

TEST(PulseAudioLayer, HungOrMissingServerIsAnErrorInTime) {
  SilentServer silent;
  test::ScopedEnv env;
  env.set("PULSE_SERVER", silent.address()).set("QUORVEL_AUDIO_OPEN_TIMEOUT_MS", "300");
  auto host = platform::make_pulse_audio_host();
  const auto begin = std::chrono::steady_clock::now();
  auto listed = list_input_devices(*host);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().what(), "the sound server did not answer within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  auto [tx, rx] = make_channel<AudioChunk>(4);
  LoopbackSource loopback(host, 400ms);
  auto started = loopback.start(ChunkOutlet(tx, 1, system_clock()));
  ASSERT_FALSE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);

  test::TempDir empty;
  env.set("PULSE_SERVER", "unix:" + (empty.path() / "nothing").string());
  auto refused = list_input_devices(*host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "cannot connect to the sound server: Connection refused");
}

}  // namespace
}  // namespace quorvel::capture
