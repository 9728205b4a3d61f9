// A microphone that fails in the middle of a sentence and comes back 1.9 s later, through the
// whole capture side (device opener, conditioning chain, mixer) into the pipeline with the real
// voice activity model: the speech on each side of the hole becomes a line of its own, each with
// its own true time, and the device is opened again as soon as the sound server says it is back.
#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_threads.h"
#include "capture/capture_fakes.h"
#include "support/temp_dir.h"
#include "transcriber/pipeline.h"
#include "transcriber/transcriber_fakes.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

// 16 kHz speech as the 48 kHz device delivers it.
std::vector<float> at_48k(const std::vector<float>& speech) {
  std::vector<float> out;
  out.reserve(speech.size() * 3);
  for (float s : speech) out.insert(out.end(), 3, s);
  return out;
}

TEST(DeviceOutage, SpeechOnEachSideOfAFailedMicrophoneBecomesItsOwnLine) {
  if (auto missing = test::missing_speech_tools()) GTEST_SKIP() << *missing;
  test::TempDir dir;
  const std::vector<float> before = at_48k(test::espeak_speech("We agreed on the budget for the spring", dir.path()));
  const std::vector<float> after = at_48k(test::espeak_speech("and the launch moves to the first of May", dir.path()));

  const SysTime t0 = std::chrono::sys_days{std::chrono::year{2025} / 4 / 7} + 10h;
  ManualClock clock(t0);
  auto host = test::FakeAudioHost::standard();
  host->watchable = true;
  capture::AudioThreadsConfig config;
  config.host = host;
  config.controller = std::make_shared<capture::CaptureController>();
  config.painted = std::make_shared<capture::PaintSignal>();
  config.painted->set();
  config.read_plan_settings = [] { return capture::PlanSettings{}; };
  config.devices.system_audio_enabled = false;
  config.clock = &clock;
  auto threads = capture::AudioThreads::start(config);
  ASSERT_TRUE(threads.has_value()) << threads.error().what();

  // The mixed audio goes on to the pipeline through a relay that counts it, so the feeding below
  // never runs more than a second ahead of the capture side.
  auto mixed = (*threads)->take_mixed();
  auto [relay_tx, relay_rx] = make_channel<capture::AudioChunk>(100'000);
  std::atomic<std::size_t> relayed = 0;
  std::thread relay([&, tx = std::move(relay_tx)]() mutable {
    while (auto chunk = mixed.recv()) {
      tx.send(std::move(*chunk));
      ++relayed;
    }
  });
  auto store = std::make_shared<test::MemoryLineStore>();
  Model model;
  model.name = "base";
  auto control = std::make_shared<TranscriberControl>("en", model, "/models/base.bin");
  PipelineOptions options;
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("no model built in"); };
  options.load_engine = [](Engine, const std::filesystem::path&) -> Result<std::unique_ptr<SpeechEngine>> {
    return std::unique_ptr<SpeechEngine>(test::engine_saying("words"));
  };
  options.clock = &clock;
  Result<void> ended;
  std::thread pipeline([&, rx = std::move(relay_rx)]() mutable {
    ended = run_pipeline(std::move(rx), PipelineContext{store, control, nullptr, nullptr}, options);
  });

  ASSERT_TRUE(eventually([&] { return host->open_streams("mic").size() == 1; }));
  std::size_t fed = 0;
  // 10 ms buffers, each stamped by the chain with the clock moved to its end.
  auto feed = [&](const std::vector<float>& samples) {
    auto stream = host->open_streams("mic").at(0);
    for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
      clock.advance(10ms);
      stream->feed(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples.begin() + static_cast<std::ptrdiff_t>(at + 480)));
      ++fed;
      while (fed > relayed + 100) std::this_thread::sleep_for(1ms);
    }
  };
  const std::vector<float> second(48000, 0.0f);
  feed(second);
  const SysTime speech_start = clock.now();
  feed(before);
  // The device goes away in the middle of the speech (the sentence's end is lost with it).
  const SysTime failed_at = clock.now();
  host->set([](test::FakeAudioHost& h) { h.default_input.reset(); });
  host->open_streams("mic").at(0)->fail("the device was unplugged");
  ASSERT_TRUE(eventually([&] { return host->open_streams("mic").empty(); }));
  clock.advance(1900ms);
  // It is back: the server says so, and it is opened again without waiting for a retry.
  host->set([](test::FakeAudioHost& h) { h.default_input = h.inputs[0]; });
  host->announce();
  ASSERT_TRUE(eventually([&] { return host->open_streams("mic").size() == 1; }));
  const SysTime back_at = clock.now();
  feed(after);
  const SysTime speech_end = clock.now();
  feed(second);
  feed(second);

  ASSERT_TRUE(eventually([&] { return fed <= relayed + 5; }));
  threads->reset();  // the mixer ends, then the relay, then the pipeline
  relay.join();
  pipeline.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().what();

  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  auto ms = [](Nanos d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The first line ends where the audio stopped, not after the hole.
  const SysTime first_end = lines[0].t.instant + std::chrono::milliseconds(lines[0].d);
  EXPECT_LT(std::abs(ms(lines[0].t.instant - (speech_start - 300ms))), 200) << ms(lines[0].t.instant - t0);
  EXPECT_LE(first_end, failed_at + 50ms) << ms(first_end - failed_at);
  EXPECT_GE(first_end, failed_at - 500ms) << ms(first_end - failed_at);
  // The second starts after the device came back, and ends with its own speech.
  const SysTime second_end = lines[1].t.instant + std::chrono::milliseconds(lines[1].d);
  EXPECT_GE(lines[1].t.instant, back_at) << ms(lines[1].t.instant - back_at);
  EXPECT_LT(std::abs(ms(second_end - speech_end)), 600) << ms(second_end - speech_end);
}

}  // namespace
}  // namespace quorvel
