#include "transcriber/pipeline.h"

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcriber/store_lines.h"
#include "transcriber/transcriber_fakes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeEngine;

// 09:00 UTC, 10:00 at the user's offset of +01:00.
const SysTime kT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h;
constexpr std::int32_t kOffset = 3600;

Model model_named(std::string name) {
  Model m;
  m.name = std::move(name);
  return m;
}

// Stand-in for speech model management: installs after `failures` failed attempts.
class FakeModels final : public ModelManagement {
 public:
  std::optional<Model> catalog_entry(std::string_view) const override { return std::nullopt; }
  std::filesystem::path model_path(const Model& model) const override { return "/models/" + model.name; }
  bool is_model_installed(const Model&) const override { return installed; }
  Result<void> install_model(const Model&) override {
    ++attempts;
    if (failures > 0) {
      --failures;
      return fail("hub unreachable");
    }
    installed = true;
    return {};
  }
  Result<void> try_model(const Model& model, const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    tried.push_back(path);
    if (model.name == "crashes") return fail("loading the model crashed its process (signal 11)");
    return {};
  }
  void switch_refused(const Model& refused, const Model& kept, const Error& why) override {
    std::lock_guard lock(mutex);
    refusals.push_back(refused.name + " -> " + kept.name + ": " + why.what());
  }
  std::atomic<bool> installed = false;
  std::atomic<int> failures = 0;
  std::atomic<int> attempts = 0;
  std::mutex mutex;
  std::vector<std::filesystem::path> tried;
  std::vector<std::string> refusals;
};

// The pipeline on a thread of its own, fed 100 ms chunks of tone (speech) or zeros (silence)
// through a mixed channel, with the level-following voice-activity stand-in and engines that say
// which model file they were loaded from.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    control->set_event_sink(sink);
    options.clock = &clock;
    options.new_vad_session = [frames = frames_seen] {
      return VadSession::create(test::every_frame(), std::make_unique<CountingClassifier>(frames));
    };
    options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return fail("no model built in"); };
    options.load_engine = [this](Engine, const std::filesystem::path& path) -> Result<std::unique_ptr<SpeechEngine>> {
      {
        std::lock_guard lock(mutex);
        loaded_paths.push_back(path);
      }
      if (path.filename() == "broken.bin") return fail("bad magic");
      std::string text = "Line from " + path.filename().string();
      return std::unique_ptr<SpeechEngine>(std::make_unique<FakeEngine>(
          [this, text](std::span<const float>, std::string_view language) {
            std::shared_ptr<std::shared_future<void>> wait_for;
            {
              std::lock_guard lock(mutex);
              languages.push_back(std::string(language));
              wait_for = gate;
            }
            if (wait_for) wait_for->wait();
            return Result<Transcription>(Transcription{text, "en"});
          }));
    };
  }
  void TearDown() override {
    if (runner.joinable()) finish();
  }

  void start(bool bootstrap = false) {
    auto [tx, rx] = make_channel<capture::AudioChunk>(100'000);
    sender = std::move(tx);
    PipelineContext context{line_store ? line_store : store, control, sink, models};
    runner = std::thread([this, bootstrap, rx = std::move(rx), context]() mutable {
      result = bootstrap ? run_transcriber_bootstrap(std::move(rx), context, options)
                         : run_pipeline(std::move(rx), context, options);
    });
  }
  void feed(std::chrono::milliseconds length, float level) {
    for (auto ms = 0ms; ms < length; ms += 100ms) {
      std::vector<float> samples(1600);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = level * static_cast<float>(std::sin(0.2 * static_cast<double>(position + i)));
      }
      // Stamped when formed, at its end, as the capture chains do.
      sender.try_send(capture::AudioChunk{std::move(samples), kT0 + std::chrono::milliseconds((position + 1600) / 16), run});
      position += 1600;
    }
  }
  // The microphone failed: the mark that ends its run.
  void end_run() { sender.try_send(capture::AudioChunk{{}, kT0 + std::chrono::milliseconds(position / 16), run}); }
  // Time passes with no audio at all.
  void hole(std::chrono::milliseconds length) { position += static_cast<std::size_t>(length.count()) * 16; }
  // An empty store and audio from the start again, for the next run within one test.
  void fresh_run() {
    store = std::make_shared<test::MemoryLineStore>();
    position = 0;
    *frames_seen = 0;
  }
  void speech(std::chrono::milliseconds length) { feed(length, 0.3f); }
  void silence(std::chrono::milliseconds length) { feed(length, 0.0f); }
  void finish() {
    sender = capture::ChunkSender();
    runner.join();
  }
  // Polls, since the pipeline's threads give no other sign of progress.
  template <typename Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  }
  bool lines_reach(std::size_t n) {
    return eventually([&] { return store->snapshot().size() >= n; });
  }
  DateTime local(SysTime t) const { return DateTime{t, kOffset}; }
  std::size_t loads() {
    std::lock_guard lock(mutex);
    return loaded_paths.size();
  }
  std::vector<std::string> languages_seen() {
    std::lock_guard lock(mutex);
    return languages;
  }
  // Waits until detection has looked at every frame fed so far.
  bool detection_caught_up() {
    return eventually([&] { return frames_seen->load() >= position / 480; });
  }

  // The level-following voice-activity stand-in, counting the frames it saw.
  class CountingClassifier final : public FrameClassifier {
   public:
    explicit CountingClassifier(std::shared_ptr<std::atomic<std::size_t>> frames) : frames_(std::move(frames)) {}
    Result<float> infer(std::span<const float> frame) override {
      ++*frames_;
      return level_.infer(frame);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> frames_;
    test::LevelClassifier level_;
  };

  std::shared_ptr<std::atomic<std::size_t>> frames_seen = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mutex;
  ManualClock clock{kT0, kOffset};
  std::shared_ptr<test::MemoryLineStore> store = std::make_shared<test::MemoryLineStore>();
  std::shared_ptr<TranscriberControl> control =
      std::make_shared<TranscriberControl>("en", model_named("base"), "/models/base.bin");
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  // In place of the memory store, when set.
  std::shared_ptr<LineStore> line_store;
  std::shared_ptr<FakeModels> models;
  PipelineOptions options;
  std::vector<std::filesystem::path> loaded_paths;
  std::vector<std::string> languages;
  std::shared_ptr<std::shared_future<void>> gate;
  capture::ChunkSender sender;
  std::thread runner;
  Result<void> result;
  std::size_t position = 0;
  std::uint64_t run = 1;
};

TEST_F(Pipeline, SpeechBecomesLinesAndEvents) {
  start();
  silence(600ms);
  speech(1200ms);
  silence(4200ms);
  speech(1200ms);
  silence(1800ms);
  finish();
  ASSERT_TRUE(result.has_value()) << result.error().what();
  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  // 300 ms of pre-speech pad before, 400 ms of post-speech pad after.
  EXPECT_EQ(lines[0].t, local(kT0 + 300ms));
  EXPECT_EQ(lines[0].t.offset_s, kOffset);
  EXPECT_EQ(lines[0].d, 1900u);
  EXPECT_EQ(lines[1].t, local(kT0 + 5700ms));
  EXPECT_EQ(lines[1].d, 1900u);

  auto events = sink->named("transcript:line");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::compact(events[0]),
            R"({"t":"2025-03-14T10:00:00.300+01:00","d":1900,"text":"Line from base.bin","lang":"en"})");
  // The store keeps a language only where it changes; the event then says null.
  EXPECT_EQ(json::compact(events[1]),
            R"({"t":"2025-03-14T10:00:05.700+01:00","d":1900,"text":"Line from base.bin","lang":null})");
  EXPECT_TRUE(sink->named("transcript:line_updated").empty());

  // Every engine call was timed.
  EXPECT_EQ(sink->named("transcription:speed").size(), 2u);
  EXPECT_EQ(control->transcribed_total(), 3800ms);
  EXPECT_EQ(languages_seen(), (std::vector<std::string>{"en", "en"}));
}

TEST_F(Pipeline, DeviceFailureCutsTheLineAndTheTimeline) {
  // A splitter would merge lines 1.9 s apart: nothing may join the two sides of the hole.
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return test::one_speaker(); };
  for (bool mark : {true, false}) {
    SCOPED_TRACE(mark ? "the run ends with its mark" : "the mark was lost; the next run says it");
    fresh_run();
    sink->clear();
    start();
    silence(600ms);
    speech(1200ms);
    if (mark) {
      end_run();
      // The speech heard so far is a line at once, whether the device comes back or not.
      ASSERT_TRUE(lines_reach(1));
    }
    hole(1900ms);
    ++run;
    speech(1500ms);
    silence(1800ms);
    finish();
    auto lines = store->snapshot();
    ASSERT_EQ(lines.size(), 2u);
    // From the pre-speech pad to where the audio stopped.
    EXPECT_EQ(lines[0].t, local(kT0 + 300ms));
    EXPECT_EQ(lines[0].d, 1500u);
    // The new run starts the timeline at its first chunk: no pad reaches into the hole.
    EXPECT_EQ(lines[1].t, local(kT0 + 3700ms));
    EXPECT_EQ(lines[1].d, 1900u);
    EXPECT_TRUE(sink->named("transcript:line_updated").empty());
  }
}

TEST_F(Pipeline, LanguageChangeStartsAfresh) {
  // With a speaker splitter segments 1.1 s apart merge, unless the language changes between them.
  options.new_diarizer = []() -> Result<std::unique_ptr<SpeakerSplitter>> { return test::one_speaker(); };
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "language changed" : "language kept");
    fresh_run();
    sink->clear();
    languages.clear();
    start();
    silence(600ms);
    speech(1200ms);
    silence(1600ms);
    ASSERT_TRUE(lines_reach(1));
    control->set_language(change ? "de" : "en");
    silence(200ms);
    speech(1200ms);
    silence(1800ms);
    finish();
    auto lines = store->snapshot();
    if (change) {
      ASSERT_EQ(lines.size(), 2u);
      // Detection restarted at 3.4 s, so the pre-speech pad stops there.
      EXPECT_EQ(lines[1].t, local(kT0 + 3400ms));
      EXPECT_EQ(languages_seen().back(), "de");
      EXPECT_TRUE(sink->named("transcript:line_updated").empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].d, 4900u);  // from 300 ms to the second segment's end at 5200 ms
      EXPECT_EQ(sink->named("transcript:line_updated").size(), 1u);
    }
  }
}

TEST_F(Pipeline, ModelChangeReloadsTheEngine) {
  start();
  silence(600ms);
  speech(1200ms);
  silence(1800ms);
  ASSERT_TRUE(lines_reach(1));
  control->set_model(model_named("small"), "/models/small.bin");
  ASSERT_TRUE(eventually([&] { return loads() == 2; }));
  // The old engine's figures are gone.
  EXPECT_TRUE(eventually([&] { return !control->current_speed().has_value(); }));
  speech(1200ms);
  silence(1800ms);
  ASSERT_TRUE(lines_reach(2));
  // A model that does not load leaves the previous engine working.
  control->set_model(model_named("broken"), "/models/broken.bin");
  ASSERT_TRUE(eventually([&] { return loads() == 3; }));
  EXPECT_TRUE(eventually([&] {
    return control->model_error() ==
           "broken could not be loaded: bad magic; the previous model goes on transcribing";
  }));
  speech(1200ms);
  silence(1800ms);
  finish();
  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Line from base.bin");
  EXPECT_EQ(lines[1].text, "Line from small.bin");
  EXPECT_EQ(lines[2].text, "Line from small.bin");
}

// A model is tried before it is loaded; one that fails its trial or its load is never taken, and
// the model in use stays selected.
TEST_F(Pipeline, AModelThatFailsStaysOut) {
  models = std::make_shared<FakeModels>();
  models->installed = true;
  start(/*bootstrap=*/true);
  silence(600ms);
  speech(1200ms);
  silence(1800ms);
  ASSERT_TRUE(lines_reach(1));
  EXPECT_TRUE(models->tried.empty());  // the model was here already: it loaded before

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string refusal;
  } cases[] = {
      {"crashes", "/models/crashes.bin", "crashes -> base: loading the model crashed its process (signal 11)"},
      {"broken", "/models/broken.bin", "broken -> base: bad magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t tried = models->tried.size();
    control->set_model(model_named(c.name), c.path);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(models->mutex);
      return !models->refusals.empty() && models->refusals.back() == c.refusal;
    }));
    EXPECT_EQ(models->tried.size(), tried + 1);
    EXPECT_EQ(control->model().name, "base");
    EXPECT_EQ(control->current_model_path(), "/models/base.bin");
  }
  EXPECT_EQ(loaded_paths, (std::vector<std::filesystem::path>{"/models/base.bin", "/models/broken.bin"}));

  // Choosing the model in use again changes nothing; another model is tried, then taken.
  control->set_model(model_named("base"), "/models/base.bin");
  control->set_model(model_named("small"), "/models/small.bin");
  ASSERT_TRUE(eventually([&] { return loads() == 3; }));
  speech(1200ms);
  silence(1800ms);
  finish();
  EXPECT_EQ(models->tried.back(), "/models/small.bin");
  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "Line from small.bin");
}

TEST_F(Pipeline, FailedDownloadIsRetriedAtTheNextModelChange) {
  models = std::make_shared<FakeModels>();
  models->failures = 1;
  // A splitter that counts the segments reaching transcription.
  auto segments = std::make_shared<std::atomic<int>>(0);
  options.new_diarizer = [segments]() -> Result<std::unique_ptr<SpeakerSplitter>> {
    return std::make_unique<test::FakeSplitter>([segments](std::size_t n) -> Result<std::vector<SpeakerTurn>> {
      ++*segments;
      return std::vector<SpeakerTurn>{{0, n, 0}};
    });
  };
  start(/*bootstrap=*/true);
  silence(600ms);
  speech(1200ms);
  silence(1800ms);
  // Without an engine the speech yields nothing, but the pipeline runs and hears the change.
  ASSERT_TRUE(eventually([&] { return *segments == 1; }));
  EXPECT_EQ(models->attempts, 1);
  EXPECT_EQ(loads(), 0u);
  // The page is told, and the status says why.
  EXPECT_EQ(control->model_error(), "base could not be downloaded: hub unreachable");
  ASSERT_EQ(sink->named("status:changed").size(), 1u);
  EXPECT_EQ(json::compact(sink->named("status:changed")[0]),
            R"({"error":"base could not be downloaded: hub unreachable"})");
  control->set_model(model_named("small"), "/models/small.bin");
  ASSERT_TRUE(eventually([&] { return loads() == 1; }));
  speech(1200ms);
  silence(1800ms);
  finish();
  EXPECT_EQ(models->attempts, 2);
  EXPECT_EQ(models->tried, std::vector<std::filesystem::path>{"/models/small.bin"});  // new here: tried first
  auto lines = store->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Line from small.bin");
  EXPECT_EQ(lines[0].t, local(kT0 + 3300ms));  // the reload dropped the earlier, silent turn
  // Working again: the error is gone, and the page hears of it.
  EXPECT_EQ(control->model_status().state, ModelState::Ready);
  EXPECT_EQ(json::compact(sink->named("status:changed").back()), "{}");
}

TEST_F(Pipeline, SpeechTheTranscriptsFolderRefusesIsKeptThePageToldAndWrittenWhenItCanBe) {
  // The transcripts folder's drive is gone: its path is a file.
  test::TempDir tmp;
  const auto folder = tmp.path() / "Transcripts";
  { std::ofstream(folder) << "not a folder"; }
  auto real = std::make_shared<Store>(folder);
  real->set_unsaved_journal(tmp.path() / "unsaved-lines.jsonl");
  line_store = std::make_shared<StoreLines>(real);
  options.unsaved_retry = 5s;
  start();
  speech(1200ms);
  silence(1800ms);
  ASSERT_TRUE(eventually([&] { return control->save_problem().has_value(); }));
  EXPECT_NE(control->save_problem()->find(folder.string()), std::string::npos) << *control->save_problem();
  ASSERT_FALSE(sink->named("status:changed").empty());
  EXPECT_EQ(sink->named("status:changed").back()["error"], *control->save_problem());
  // The line is kept and shown.
  EXPECT_EQ(sink->named("transcript:line").size(), 1u);
  EXPECT_EQ(real->unsaved_line_count(), 1u);

  // The folder is back; with no more speech, the next try writes the line and the page hears so.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  clock.advance(5s);
  silence(300ms);
  ASSERT_TRUE(eventually([&] { return !control->save_problem().has_value(); }));
  EXPECT_EQ(json::compact(sink->named("status:changed").back()), "{}");
  EXPECT_EQ(real->load_day(local_date(local(kT0))).value().size(), 1u);
  finish();
}

TEST_F(Pipeline, FailedDownloadIsTriedAgainAfterGrowingPauses) {
  models = std::make_shared<FakeModels>();
  models->failures = 2;
  options.install_retry_first = 10s;
  start(/*bootstrap=*/true);
  ASSERT_TRUE(eventually([&] { return control->model_status().state == ModelState::Failed; }));
  EXPECT_EQ(models->attempts, 1);
  clock.advance(9s);
  silence(300ms);  // segments and time passing wake nothing early
  EXPECT_TRUE(detection_caught_up());
  EXPECT_EQ(models->attempts, 1);
  clock.advance(1s);
  // (Failed again once the status says so: the attempt itself begins with "downloading".)
  ASSERT_TRUE(
      eventually([&] { return models->attempts == 2 && control->model_status().state == ModelState::Failed; }));
  // The second failure waits twice as long.
  clock.advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(models->attempts, 2);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return loads() == 1; }));
  EXPECT_EQ(models->attempts, 3);
  EXPECT_TRUE(eventually([&] { return control->model_status().state == ModelState::Ready; }));
  EXPECT_EQ(control->model_error(), std::nullopt);
  speech(1200ms);
  silence(1800ms);
  finish();
  ASSERT_EQ(store->snapshot().size(), 1u);
  EXPECT_EQ(store->snapshot()[0].text, "Line from base.bin");
}

TEST_F(Pipeline, SlowTranscriptionLosesNoSpeechWithinTheQueueBound) {
  struct Case {
    std::chrono::seconds bound;
    std::size_t lines;
  };
  // Segments of 1.3 s: ten minutes hold them all; two seconds hold only one beside the one being
  // transcribed, and the others are dropped.
  for (Case c : {Case{600s, 4}, Case{2s, 2}}) {
    SCOPED_TRACE(c.bound.count());
    fresh_run();
    options.segment_queue_capacity = c.bound;
    std::promise<void> open;
    {
      std::lock_guard lock(mutex);
      languages.clear();
      gate = std::make_shared<std::shared_future<void>>(open.get_future().share());
    }
    start();
    silence(600ms);
    speech(600ms);
    silence(1800ms);
    ASSERT_TRUE(eventually([&] { return languages_seen().size() == 1; }));  // the engine is busy with the first
    for (int i = 0; i < 3; ++i) {
      speech(600ms);
      silence(1800ms);
    }
    // Everything is detected before the engine gets through its first segment.
    ASSERT_TRUE(detection_caught_up());
    open.set_value();
    finish();
    {
      std::lock_guard lock(mutex);
      gate.reset();
    }
    EXPECT_EQ(store->snapshot().size(), c.lines);
  }
}

TEST_F(Pipeline, DroppingTheThreadEndsItAfterTheSegmentInHand) {
  std::promise<void> open;
  {
    std::lock_guard lock(mutex);
    gate = std::make_shared<std::shared_future<void>>(open.get_future().share());
  }
  auto [tx, rx] = make_channel<capture::AudioChunk>(100'000);
  sender = std::move(tx);
  auto thread = start_transcriber(std::move(rx), PipelineContext{store, control, sink, models}, options);
  ASSERT_TRUE(thread.has_value()) << thread.error().what();
  silence(600ms);
  speech(600ms);
  silence(1800ms);
  ASSERT_TRUE(eventually([&] { return languages_seen().size() == 1; }));  // the engine holds the first
  speech(600ms);
  silence(1800ms);
  ASSERT_TRUE(detection_caught_up());
  const std::size_t frames_before_stop = frames_seen->load();
  test::LogCapture log;
  // The owner drops the thread while the mixed channel is still open; the drop waits for the close.
  auto dropped = std::async(std::launch::async, [&] { thread->reset(); });
  // A failed check must not leave the drop waiting for ever.
  struct CloseAtEnd {
    capture::ChunkSender& sender;
    ~CloseAtEnd() { sender = capture::ChunkSender(); }
  } close_at_end{sender};
  ASSERT_TRUE(eventually([&] { return control->stop_requested(); }));
  open.set_value();
  ASSERT_TRUE(lines_reach(1));
  // Detection ends with its channel, and what still comes through is not looked at.
  speech(600ms);
  silence(1800ms);
  EXPECT_NE(dropped.wait_for(0s), std::future_status::ready);
  sender = capture::ChunkSender();
  ASSERT_EQ(dropped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(frames_seen->load(), frames_before_stop);
  // The segment in hand became a line; the queued one was dropped, and said so.
  EXPECT_EQ(store->snapshot().size(), 1u);
  EXPECT_NE(log.text().find("quitting: dropped 1300 ms of speech that was not transcribed yet"), std::string::npos)
      << log.text();
  {
    std::lock_guard lock(mutex);
    gate.reset();
  }
}

TEST_F(Pipeline, StopsWhenDetectionCannotStart) {
  options.new_vad_session = []() -> Result<VadSession> { return fail("no runtime"); };
  auto [tx, rx] = make_channel<capture::AudioChunk>(4);
  auto ended = run_pipeline(std::move(rx), PipelineContext{store, control, sink, nullptr}, options);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().what(), "silero vad init (embedded model): no runtime");
  EXPECT_FALSE(tx.connected());  // the mixer learns that nobody listens
}

TEST_F(Pipeline, WithoutEngineOrWindowNothingBreaks) {
  // A window that cannot take events does not stop lines from being stored.
  sink->refuse(true);
  start();
  silence(600ms);
  speech(1200ms);
  silence(1800ms);
  finish();
  EXPECT_EQ(store->snapshot().size(), 1u);

  // An engine that cannot load leaves every segment without a line, and says so.
  fresh_run();
  control = std::make_shared<TranscriberControl>("en", model_named("broken"), "/models/broken.bin");
  start();
  silence(600ms);
  speech(1200ms);
  silence(1800ms);
  finish();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(store->snapshot().empty());
  EXPECT_EQ(control->model_error(), "broken could not be loaded: bad magic");
}

}  // namespace
}  // namespace quorvel
