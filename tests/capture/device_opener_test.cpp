// The device opener's passes with fake devices, a fake calendar and a hand-moved clock.

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_threads.h"
#include "capture/capture_commands.h"
#include "capture/device_opener.h"
#include "capture_fakes.h"
#include "support/log_capture.h"

namespace quorvel::capture {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

DateTime time_at(const char* text) { return *parse_rfc3339(text); }

// The payloads as one compact JSON array.
std::string all(const std::vector<json::Json>& payloads) {
  return json::compact(json::Json(payloads));
}

struct OpenerFixture {
  explicit OpenerFixture(bool system_audio = true, std::vector<std::string> skipped = {})
      : controller(std::make_shared<CaptureController>(skipped)) {
    auto [mic_tx, mic_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
    auto [sys_tx, sys_rx] = make_channel<AudioChunk>(kCaptureChannelCapacity);
    mic = std::move(mic_rx);
    sys = std::move(sys_rx);
    links.events = events;
    links.set_recording = [this](bool on) { recording = on; };
    links.request_transcriber_reset = [this] { ++resets; };
    AudioDevices devices(host, std::move(mic_tx), std::move(sys_tx),
                         std::make_unique<LoopbackSource>(host, milliseconds(2000)),
                         AudioDevicesSettings{"default", system_audio}, links, clock);
    opener = std::make_unique<DeviceOpener>(
        std::move(devices), controller,
        CapturePlanner(calendar, [this] { return settings; }), links, clock);
  }

  CaptureCommands commands() {
    CaptureCommandLinks l;
    l.controller = controller;
    l.calendar = calendar;
    l.read_plan_settings = [this] { return settings; };
    l.events = events;
    l.clock = &clock;
    return CaptureCommands(l);
  }
  // A second microphone, "USB microphone", and the opener following `chosen` as the setting.
  void follow_microphone(const std::string& chosen) {
    host->configs["usb"] = {48000, 1, platform::SampleFormat::F32};
    host->inputs.push_back(test::FakeAudioHost::input("usb", "USB microphone"));
    opener->follow_mic_device([&chosen] { return chosen; });
  }
  std::size_t mic_streams() const { return host->open_streams("mic").size(); }
  std::size_t system_streams() const { return host->open_streams("speakers").size(); }
  std::vector<json::Json> status_events() const { return events->named("status:changed"); }
  std::vector<json::Json> errors() const {
    std::vector<json::Json> out;
    for (auto& e : status_events()) {
      if (e.contains("error")) out.push_back(e);
    }
    return out;
  }

  ManualClock clock{time_at("2024-05-02T08:00:00Z").instant, 7200};
  std::shared_ptr<test::FakeAudioHost> host = test::FakeAudioHost::standard();
  std::shared_ptr<test::FakeCalendar> calendar = std::make_shared<test::FakeCalendar>();
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  std::shared_ptr<CaptureController> controller;
  PlanSettings settings;
  CaptureLinks links;
  ChunkReceiver mic;
  ChunkReceiver sys;
  std::unique_ptr<DeviceOpener> opener;
  bool recording = false;
  int resets = 0;
};

TEST(DeviceOpener, BeforeTheFirstPassNothingIsOpen) {
  OpenerFixture fx(true, {"ics:b", "google:a"});
  EXPECT_EQ(json::compact(to_json(fx.controller->snapshot())),
            R"({"suspended":null,"skipped_events":["google:a","ics:b"],"mode":"always_on",)"
            R"("meeting":null,"ad_hoc":null,"fallback":null,"agenda_stale":false,"next_meeting":null})");
  EXPECT_EQ(fx.mic_streams(), 0u);
}

TEST(DeviceOpener, FirstPassOpensBothAndSaysSo) {
  OpenerFixture fx;
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running());
  EXPECT_EQ(fx.mic_streams(), 1u);
  EXPECT_EQ(fx.system_streams(), 1u);
  EXPECT_TRUE(fx.recording);
  EXPECT_EQ(all(fx.status_events()), R"([{"recording":true}])");
  EXPECT_EQ(fx.events->named("capture:changed").size(), 1u);
  EXPECT_EQ(fx.resets, 0) << "capture was already counted as running";
  fx.opener->pass();
  EXPECT_EQ(fx.events->named("capture:changed").size(), 1u) << "nothing changed: no event";
  EXPECT_EQ(fx.host->builds("mic"), 1);
}

TEST(DeviceOpener, PauseClosesAndResumeReopens) {
  OpenerFixture fx;
  auto commands = fx.commands();
  fx.opener->pass();
  fx.events->clear();
  commands.pause(std::nullopt);
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 0u);
  EXPECT_EQ(fx.system_streams(), 0u);
  EXPECT_FALSE(fx.recording) << "the recording flag follows the devices";
  EXPECT_EQ(all(fx.events->named("audio:level")), R"([{"level":0.0}])");
  EXPECT_EQ(all(fx.status_events()), R"([{"recording":false}])");
  EXPECT_EQ(fx.resets, 1);
  ASSERT_TRUE(commands.resume());
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 1u);
  EXPECT_TRUE(fx.recording);
  EXPECT_EQ(fx.resets, 2);
}

TEST(DeviceOpener, PauseWithAPassedEndIsLiftedByTheNextPass) {
  OpenerFixture fx;
  auto commands = fx.commands();
  fx.opener->pass();
  commands.pause(0);
  fx.events->clear();
  fx.opener->pass();
  EXPECT_FALSE(fx.controller->snapshot().suspended);
  EXPECT_EQ(fx.mic_streams(), 1u) << "the devices never closed";
  EXPECT_EQ(fx.events->named("capture:changed").size(), 1u);

  commands.pause(60000);
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 0u);
  fx.clock.advance(seconds(59));
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 0u);
  fx.clock.advance(seconds(1));
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 1u);
}

TEST(DeviceOpener, FirstPassThatFindsCaptureSuspendedResetsTheTranscriber) {
  OpenerFixture fx;
  fx.settings.calendar_driven = true;
  fx.calendar->plan = BetweenMeetings{};
  fx.opener->pass();
  EXPECT_FALSE(fx.opener->running());
  EXPECT_EQ(fx.resets, 1);
  EXPECT_EQ(fx.controller->snapshot().suspended->kind, Suspension::Kind::Between);
}

TEST(DeviceOpener, RecordNowBetweenMeetingsOpensAndStopClosesAgain) {
  OpenerFixture fx;
  fx.settings.calendar_driven = true;
  fx.calendar->plan = BetweenMeetings{};
  auto commands = fx.commands();
  fx.opener->pass();
  commands.record_now();
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 1u);
  commands.stop_recording();
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 0u);
}

TEST(DeviceOpener, SkippedMeetingInProgressSuspendsUntilItsEnd) {
  OpenerFixture fx(true, {"google:a"});
  fx.calendar->events = std::vector<CalendarEventView>{
      {"google", "a", "Standup", time_at("2024-05-02T09:30:00+02:00"), time_at("2024-05-02T10:30:00+02:00")}};
  fx.opener->pass();
  EXPECT_EQ(fx.controller->snapshot().suspended->kind, Suspension::Kind::Event);
  EXPECT_EQ(fx.mic_streams(), 0u);
  fx.clock.advance(std::chrono::minutes(30));
  fx.opener->pass();
  EXPECT_FALSE(fx.controller->snapshot().suspended);
  EXPECT_EQ(fx.mic_streams(), 1u);
}

TEST(DeviceOpener, CalendarDrivenWithoutCalendarRecordsAllTheTime) {
  OpenerFixture fx;
  fx.settings.calendar_driven = true;
  fx.opener->pass();
  const auto status = fx.controller->snapshot();
  EXPECT_FALSE(status.suspended);
  EXPECT_EQ(status.fallback, FallbackReason::NoCalendar);
  EXPECT_EQ(fx.mic_streams(), 1u);
}

TEST(DeviceOpener, MicrophoneThatCannotOpenIsRetriedWithBackoffAndReportedOnce) {
  OpenerFixture fx;
  test::LogCapture logs("warn");
  fx.host->set([](test::FakeAudioHost& h) { h.start_error = Error("Device busy"); });
  // Attempts at 0 s, then 1, 2, 2 s apart: a device that comes back is found within 2 s.
  const struct {
    int advance_ms;
    int builds;
  } steps[] = {{0, 1}, {500, 1}, {500, 2}, {1000, 2}, {1000, 3}, {1999, 3}, {1, 4}, {2000, 5}};
  for (const auto& s : steps) {
    fx.clock.advance(milliseconds(s.advance_ms));
    fx.opener->pass();
    EXPECT_EQ(fx.host->builds("mic"), s.builds) << "after " << s.advance_ms;
  }
  EXPECT_EQ(all(fx.errors()), R"([{"recording":false,"error":"Device busy"}])");
  EXPECT_FALSE(fx.recording);
  EXPECT_EQ(fx.events->named("capture:changed").size(), 0u);
  EXPECT_EQ(test::LogCapture::count(logs.text(), "capture could not start: Device busy"), 1);

  // It comes back; a later failure is reported again.
  fx.host->set([](test::FakeAudioHost& h) { h.start_error.reset(); });
  fx.clock.advance(seconds(2));
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running());
  EXPECT_TRUE(fx.recording);
  fx.commands().pause(std::nullopt);
  fx.opener->pass();
  fx.host->set([](test::FakeAudioHost& h) { h.start_error = Error("Device busy"); });
  ASSERT_TRUE(fx.commands().resume());
  fx.opener->pass();
  EXPECT_EQ(fx.errors().size(), 2u);
}

TEST(DeviceOpener, MicrophoneThatFailsWhileRecordingIsReopened) {
  OpenerFixture fx;
  fx.opener->pass();
  fx.events->clear();
  fx.host->open_streams("mic").at(0)->fail("Entity killed");
  // The device is gone for a while.
  fx.host->set([](test::FakeAudioHost& h) { h.default_input.reset(); });
  fx.opener->pass();
  EXPECT_FALSE(fx.opener->running());
  EXPECT_FALSE(fx.recording);
  EXPECT_EQ(fx.mic_streams(), 0u);
  EXPECT_EQ(fx.system_streams(), 0u);
  EXPECT_EQ(all(fx.errors()), R"([{"recording":false,"error":"Entity killed"}])");
  EXPECT_FALSE(fx.controller->snapshot().suspended) << "capture is wanted, only the device failed";
  fx.clock.advance(seconds(1));
  fx.opener->pass();
  EXPECT_FALSE(fx.opener->running());
  EXPECT_EQ(fx.errors().size(), 1u) << "the same outage is reported once";
  fx.host->set([](test::FakeAudioHost& h) { h.default_input = h.inputs[0]; });
  fx.clock.advance(seconds(2));
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running());
  EXPECT_TRUE(fx.recording);
  EXPECT_EQ(fx.mic_streams(), 1u);
  EXPECT_EQ(json::compact(fx.status_events().back()), R"({"recording":true})");
}

TEST(DeviceOpener, DeviceThatAppearsIsOpenedAtOnce) {
  OpenerFixture fx;
  fx.host->watchable = true;
  fx.host->set([](test::FakeAudioHost& h) {
    h.default_input.reset();
    h.default_output.reset();
  });
  fx.opener->pass();
  fx.clock.advance(seconds(1));
  fx.opener->pass();
  EXPECT_EQ(fx.host->watches(), 1);
  EXPECT_FALSE(fx.opener->running());
  // Half-way through the back-off the microphone is plugged in: the server says so, and the next
  // pass (which the watch wakes at once) opens it without waiting for the back-off.
  fx.host->set([](test::FakeAudioHost& h) { h.default_input = h.inputs[0]; });
  fx.host->announce();
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running());
  EXPECT_EQ(fx.system_streams(), 0u);
  // So are the speakers, while the system audio waits for its retry.
  fx.host->set([](test::FakeAudioHost& h) { h.default_output = test::FakeAudioHost::output("speakers"); });
  fx.host->announce();
  fx.opener->pass();
  EXPECT_EQ(fx.system_streams(), 1u);
  EXPECT_EQ(fx.host->watches(), 1) << "one watch lives as long as it works";
}

TEST(DeviceOpener, MicrophoneThatFailsEndsItsRun) {
  OpenerFixture fx;
  fx.opener->pass();
  auto stream = fx.host->open_streams("mic").at(0);
  stream->feed(std::vector<float>(4800, 0.25f));
  fx.clock.advance(milliseconds(100));
  stream->fail("Entity killed");
  fx.opener->pass();
  EXPECT_FALSE(fx.opener->running());
  // What the microphone sent, then the end of its run.
  std::vector<AudioChunk> chunks;
  while (auto chunk = fx.mic.try_recv()) chunks.push_back(std::move(*chunk));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_FALSE(chunks.front().samples.empty());
  EXPECT_TRUE(chunks.back().samples.empty());
  EXPECT_EQ(chunks.back().run, chunks.front().run);
  EXPECT_EQ(chunks.back().at, fx.clock.now());
}

// The microphone chosen in the settings while capture runs: the opener moves to it at its next
// pass, ending the old run; a device that is not there is reported like an outage, and choosing
// one that is brings the recording back.
TEST(DeviceOpener, ChosenMicrophoneTakesOverAtTheNextPass) {
  OpenerFixture fx;
  std::string chosen = "default";
  fx.follow_microphone(chosen);
  fx.opener->pass();
  ASSERT_EQ(fx.mic_streams(), 1u);
  fx.host->open_streams("mic").at(0)->feed(std::vector<float>(4800, 0.25f));
  fx.events->clear();

  chosen = "USB microphone";
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running());
  EXPECT_EQ(fx.mic_streams(), 0u);
  EXPECT_EQ(fx.host->open_streams("usb").size(), 1u);
  EXPECT_EQ(fx.system_streams(), 1u) << "the system audio starts again with the new run";
  EXPECT_TRUE(fx.recording);
  EXPECT_EQ(all(fx.status_events()), R"([{"recording":true}])");
  std::vector<AudioChunk> chunks;
  while (auto chunk = fx.mic.try_recv()) chunks.push_back(std::move(*chunk));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_TRUE(chunks.back().samples.empty()) << "the old microphone's run ends";
  fx.host->open_streams("usb").at(0)->feed(std::vector<float>(4800, 0.25f));
  auto next = fx.mic.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->run, chunks.front().run);

  fx.events->clear();
  test::LogCapture logs;
  chosen = "Gone";
  fx.opener->pass();
  EXPECT_FALSE(fx.opener->running());
  EXPECT_EQ(fx.host->open_streams("usb").size(), 0u);
  EXPECT_FALSE(fx.recording);
  EXPECT_EQ(all(fx.errors()), R"([{"recording":false,"error":"input device not found: Gone"}])");
  chosen = "default";
  fx.opener->pass();
  EXPECT_TRUE(fx.opener->running()) << "the new choice is tried at once, not after the back-off";
  EXPECT_EQ(fx.mic_streams(), 1u);
  EXPECT_TRUE(fx.recording);
}

// Paused, the choice is only noted: nothing opens until capture resumes, and then the new device.
TEST(DeviceOpener, MicrophoneChosenWhilePausedOpensOnResume) {
  OpenerFixture fx;
  std::string chosen = "default";
  fx.follow_microphone(chosen);
  auto commands = fx.commands();
  commands.pause(std::nullopt);
  fx.opener->pass();
  chosen = "USB microphone";
  fx.opener->pass();
  EXPECT_EQ(fx.host->builds("usb"), 0);
  ASSERT_TRUE(commands.resume());
  fx.opener->pass();
  EXPECT_EQ(fx.host->open_streams("usb").size(), 1u);
  EXPECT_EQ(fx.mic_streams(), 0u);
}

TEST(DeviceOpener, SystemAudioIsOptionalAndRetried) {
  OpenerFixture fx;
  fx.host->set([](test::FakeAudioHost& h) { h.default_output.reset(); });
  {
    test::LogCapture logs("warn");
    fx.opener->pass();
    EXPECT_NE(logs.text().find("system audio start failed: no default output device"),
              std::string::npos);
  }
  EXPECT_TRUE(fx.recording) << "the microphone records without system audio";
  EXPECT_EQ(all(fx.status_events()), R"([{"recording":true}])");
  EXPECT_EQ(fx.system_streams(), 0u);
  fx.host->set([](test::FakeAudioHost& h) { h.default_output = test::FakeAudioHost::output("speakers"); });
  fx.clock.advance(seconds(1));
  fx.opener->pass();
  EXPECT_EQ(fx.system_streams(), 1u);

  // A loopback stream that fails while recording is reopened after its back-off.
  fx.host->open_streams("speakers").at(0)->fail("Entity killed");
  fx.opener->pass();
  EXPECT_EQ(fx.system_streams(), 0u);
  EXPECT_EQ(fx.mic_streams(), 1u);
  fx.clock.advance(seconds(1));
  fx.opener->pass();
  EXPECT_EQ(fx.system_streams(), 1u);
}

TEST(DeviceOpener, SystemAudioSettingOff) {
  OpenerFixture fx(false);
  fx.opener->pass();
  fx.clock.advance(seconds(5));
  fx.opener->pass();
  EXPECT_EQ(fx.mic_streams(), 1u);
  EXPECT_EQ(fx.host->builds("speakers"), 0);
}

// The real audio threads on a clock that never moves: neither a back-off nor the pass interval ever
// runs out, so only a wake-up can start a pass.
struct ThreadsFixture {
  ThreadsFixture() {
    painted->set();
    config.host = host;
    config.controller = controller;
    config.painted = painted;
    config.read_plan_settings = [] { return PlanSettings{}; };
    config.links.events = events;
    config.clock = &clock;
  }
  // Up to 5 s for `done` to come true.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return done();
  }

  ManualClock clock{time_at("2024-05-02T08:00:00Z").instant};
  std::shared_ptr<test::FakeAudioHost> host = test::FakeAudioHost::standard();
  std::shared_ptr<CaptureController> controller = std::make_shared<CaptureController>();
  std::shared_ptr<PaintSignal> painted = std::make_shared<PaintSignal>();
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  AudioThreadsConfig config;
};

TEST(DeviceOpener, CommandWakesTheLoop) {
  ThreadsFixture fx;
  auto& [clock, host, controller, painted, events, config] = fx;
  auto threads = AudioThreads::start(config);
  ASSERT_TRUE(threads);
  auto wait_for = &ThreadsFixture::wait_for;
  ASSERT_TRUE(wait_for([&] { return host->open_streams("mic").size() == 1; }));
  // Audio flows through the mixer to the mixed channel.
  auto mixed = (*threads)->take_mixed();
  for (int i = 0; i < 20; ++i) host->open_streams("mic").at(0)->feed(std::vector<float>(480, 0.2f));
  ASSERT_TRUE(mixed.recv_for(seconds(5)));
  controller->set_manual_pause(std::nullopt);
  EXPECT_TRUE(wait_for([&] { return host->open_streams("mic").empty(); }));
  controller->clear_suspension();
  EXPECT_TRUE(wait_for([&] { return host->open_streams("mic").size() == 1; }));
  threads->reset();
  EXPECT_TRUE(host->open_streams("mic").empty()) << "stopping the threads closes the devices";
}

TEST(DeviceOpener, OutageAndReturnWakeTheLoop) {
  // A failing microphone and a device that comes back must each wake the loop.
  ThreadsFixture fx;
  auto& [clock, host, controller, painted, events, config] = fx;
  host->watchable = true;
  config.devices.system_audio_enabled = false;
  auto threads = AudioThreads::start(config);
  ASSERT_TRUE(threads);
  auto wait_for = &ThreadsFixture::wait_for;
  ASSERT_TRUE(wait_for([&] { return host->open_streams("mic").size() == 1; }));
  host->set([](test::FakeAudioHost& h) { h.default_input.reset(); });
  host->open_streams("mic").at(0)->fail("Entity killed");
  ASSERT_TRUE(wait_for([&] { return host->open_streams("mic").empty(); }));
  EXPECT_TRUE(wait_for([&] { return !events->named("status:changed").empty(); }));
  host->set([](test::FakeAudioHost& h) { h.default_input = h.inputs[0]; });
  host->announce();
  EXPECT_TRUE(wait_for([&] { return host->open_streams("mic").size() == 1; }));
  threads->reset();
}

}  // namespace
}  // namespace quorvel::capture
