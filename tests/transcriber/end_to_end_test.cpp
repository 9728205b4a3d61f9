// Spoken sentences separated by silences, played in real time by the WAV-file microphone through
// the capture side (conditioning chain, mixer) into the pipeline with the real voice activity
// model and the transcript store. The speech engine is a stand-in that says which call it answers,
// and the speaker splitter one that hears a single speaker (no segmentation model can be had here),
// so that sentences close together continue one line.
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/audio_threads.h"
#include "platform/file_audio_host.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "transcriber/pipeline.h"
#include "transcriber/store_lines.h"
#include "transcriber/transcriber_fakes.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto u32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream out(path, std::ios::binary);
  auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(out, 16);
  u16(out, 3);  // IEEE float
  u16(out, 1);
  u32(out, 16000);
  u32(out, 16000 * 4);
  u16(out, 4);
  u16(out, 32);
  out.write("data", 4);
  u32(out, data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

struct Spoken {
  std::size_t onset;   // first loud sample in the recording
  std::size_t offset;  // just after the last loud one
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(EndToEnd, SpokenSentencesBecomeDayFileLines) {
  if (auto missing = test::missing_speech_tools()) GTEST_SKIP() << *missing;
  test::TempDir dir;

  const char* sentences[] = {"Good morning, let us start with the budget.", "The release moves to next Tuesday.",
                             "Marketing needs the figures by Friday.", "Thanks everyone, see you next week."};
  std::vector<float> recording(16000, 0.0f);
  std::vector<Spoken> spoken;
  for (const char* sentence : sentences) {
    auto speech = test::espeak_speech(sentence, dir.path());
    auto [first, last] = test::loud_span(speech);
    spoken.push_back({recording.size() + first, recording.size() + last});
    recording.insert(recording.end(), speech.begin(), speech.end());
    recording.resize(recording.size() + 3 * 16000, 0.0f);
  }
  auto wav = dir.path() / "microphone.wav";
  write_float_wav(wav, recording);

  // Capture: the WAV file as the microphone at real-time pace, no system audio, always recording.
  capture::AudioThreadsConfig config;
  config.host = platform::make_file_audio_host({wav, std::nullopt, platform::FilePace::RealTime});
  config.controller = std::make_shared<capture::CaptureController>();
  config.painted = std::make_shared<capture::PaintSignal>();
  config.painted->set();
  config.read_plan_settings = [] { return capture::PlanSettings{}; };
  config.devices.system_audio_enabled = false;
  config.links.events = std::make_shared<test::RecordingSink>();

  // Transcription into a real store, with an engine that numbers its answers.
  auto store = std::make_shared<Store>(dir.path() / "transcripts");
  Model model;
  model.name = "base";
  auto control = std::make_shared<TranscriberControl>("en", model, "/models/base.bin");
  auto events = std::make_shared<test::RecordingSink>();
  std::atomic<int> calls = 0;
  std::mutex mutex;
  std::vector<std::string> languages;
  std::vector<std::filesystem::path> loaded;
  PipelineOptions options;
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return test::one_speaker(); };
  options.load_engine = [&](Engine, const std::filesystem::path& path) -> Result<std::unique_ptr<SpeechEngine>> {
    {
      std::lock_guard lock(mutex);
      loaded.push_back(path);
    }
    std::string name = path.filename().string();
    return std::unique_ptr<SpeechEngine>(
        std::make_unique<test::FakeEngine>([&, name](std::span<const float>, std::string_view language) {
          std::lock_guard lock(mutex);
          languages.emplace_back(language);
          return Result<Transcription>(
              Transcription{"Sentence " + std::to_string(++calls) + " by " + name, std::string(language)});
        }));
  };

  auto threads = capture::AudioThreads::start(config);
  ASSERT_TRUE(threads.has_value()) << threads.error().what();
  // A relay in front of the pipeline notes when the first mixed chunk began.
  auto mixed = (*threads)->take_mixed();
  auto [relay_sender, relay_receiver] = make_channel<capture::AudioChunk>(1024);
  std::atomic<std::int64_t> first_start_ns = 0;
  std::thread relay([&, tx = std::move(relay_sender)]() mutable {
    while (auto chunk = mixed.recv()) {
      if (first_start_ns == 0) {
        first_start_ns = (chunk->at - samples_duration(chunk->samples.size())).time_since_epoch().count();
      }
      tx.send(std::move(*chunk));
    }
  });
  Result<void> ended;
  std::thread pipeline([&, rx = std::move(relay_receiver)]() mutable {
    ended = run_pipeline(std::move(rx), PipelineContext{std::make_shared<StoreLines>(store), control, events, nullptr},
                         options);
  });

  // The second sentence continues the first line (2.3 s apart). A language change after that and a
  // model change after the third sentence reach the running pipeline in the pauses.
  auto line_events = [&] {
    return events->named("transcript:line").size() + events->named("transcript:line_updated").size();
  };
  EXPECT_TRUE(eventually([&] { return line_events() >= 2; }, 30s));
  control->set_language("de");
  EXPECT_TRUE(eventually([&] { return line_events() >= 3; }, 30s));
  control->set_model(model, "/models/small.bin");
  EXPECT_TRUE(eventually([&] { return line_events() >= 4; }, 30s));

  threads->reset();  // the mixer ends, then the relay, then the pipeline
  relay.join();
  pipeline.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().what();

  const SysTime first_start{Nanos(first_start_ns.load())};
  auto at = [&](std::size_t sample) { return first_start + std::chrono::milliseconds(sample / 16); };
  auto lines = store->load_day(local_date(to_system_local(at(spoken[0].onset))));
  ASSERT_TRUE(lines.has_value()) << lines.error().what();
  ASSERT_EQ(lines->size(), 3u);
  struct Expected {
    const char* text;
    std::size_t from;  // the sentences the line covers
    std::size_t to;
    std::optional<std::string> lang;
  };
  const Expected expected[] = {{"Sentence 2 by base.bin", 0, 1, "en"},
                               {"Sentence 3 by base.bin", 2, 2, "de"},
                               {"Sentence 4 by small.bin", 3, 3, std::nullopt}};  // "de" again: not repeated
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& line = (*lines)[i];
    const Expected& e = expected[i];
    EXPECT_EQ(line.text, e.text);
    EXPECT_EQ(line.lang, e.lang);
    EXPECT_EQ(line.t.offset_s, system_offset_at(line.t.instant));
    // A line runs from 300 ms before its speech to 400 ms after it. On conditioned audio the model's
    // onset depends on where the 30 ms frames fall by up to about 250 ms once a fresh session (after
    // the language change) has moved them; before that it is within a frame or two.
    const std::int64_t tolerance = i == 0 ? 150 : 350;
    auto expected_start = at(spoken[e.from].onset) - 300ms;
    auto expected_end = at(spoken[e.to].offset) + 400ms;
    auto start_error = std::chrono::duration_cast<std::chrono::milliseconds>(line.t.instant - expected_start).count();
    EXPECT_LE(std::abs(start_error), tolerance) << start_error;
    auto expected_d = std::chrono::duration_cast<std::chrono::milliseconds>(expected_end - expected_start).count();
    auto d_error = static_cast<std::int64_t>(line.d) - expected_d;
    EXPECT_LE(std::abs(d_error), tolerance) << line.d << " vs " << expected_d;
  }

  auto new_lines = events->named("transcript:line");
  auto updated = events->named("transcript:line_updated");
  ASSERT_EQ(new_lines.size(), 3u);
  ASSERT_EQ(updated.size(), 1u);
  // The rewrite names the first line's time and the duration now stored.
  EXPECT_EQ(updated[0]["t"], new_lines[0]["t"]);
  EXPECT_EQ(updated[0]["d"], (*lines)[0].d);
  EXPECT_EQ(updated[0]["text"], "Sentence 2 by base.bin");
  std::lock_guard lock(mutex);
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "en", "de", "de"}));
  EXPECT_EQ(loaded.size(), 2u);
}

}  // namespace
}  // namespace quorvel
