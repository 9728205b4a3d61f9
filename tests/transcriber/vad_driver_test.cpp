#include "transcriber/vad_driver.h"

#include <gtest/gtest.h>

#include "transcriber/transcriber_fakes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::frames_high;
using test::position_of;
using test::position_samples;

const SysTime kT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h;

// Sessions whose scripted model sees one frame numbering across every session of the driver.
struct Scripted {
  explicit Scripted(std::function<float(std::size_t)> script) : script(std::move(script)) {}
  std::function<float(std::size_t)> script;
  std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
  std::size_t sessions = 0;
  std::optional<std::size_t> fail_session;
  std::optional<std::size_t> fail_frame;
  VadDriver::SessionFactory factory() {
    return [this]() -> Result<VadSession> {
      if (fail_session && *fail_session == sessions) return fail("no session today");
      ++sessions;
      auto classifier = std::make_unique<test::ScriptedClassifier>(script, calls);
      classifier->fail_at = fail_frame;
      return VadSession::create(test::every_frame(), std::move(classifier));
    };
  }
};

// Runs 100 ms chunks of position samples; `at` gives each chunk's time from its index.
std::vector<VadSegment> run_chunks(VadDriver& driver, std::size_t from_chunk, std::size_t chunks,
                                   const std::function<SysTime(std::size_t)>& at) {
  std::vector<VadSegment> out;
  for (std::size_t k = from_chunk; k < from_chunk + chunks; ++k) {
    auto segments = driver.run(position_samples(k * 1600, 1600), at(k));
    EXPECT_TRUE(segments.has_value()) << segments.error().what();
    if (!segments) break;
    for (auto& s : *segments) out.push_back(std::move(s));
  }
  return out;
}

// Chunk k holds the audio from k × 100 ms; it is stamped when formed, at its end.
SysTime steady(std::size_t k) { return kT0 + static_cast<std::int64_t>(k + 1) * 100ms; }

TEST(VadDriver, CutsSpeechAt24Seconds) {
  // Speech from 300 ms to 30 s.
  Scripted scripted(frames_high({{10, 1000}}));
  ManualClock clock(kT0);
  VadDriver driver = VadDriver::create(scripted.factory(), clock).value();
  auto segments = run_chunks(driver, 0, 400, steady);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].samples.size(), kForcedCutSamples);
  EXPECT_EQ(position_of(segments[0].samples.front()), 0u);
  EXPECT_EQ(segments[0].start, kT0);
  EXPECT_EQ(segments[0].duration, 24s);
  // The rest of the speech needs a new candidate in a fresh session, which starts at the cut.
  EXPECT_EQ(scripted.sessions, 2u);
  EXPECT_EQ(position_of(segments[1].samples.front()), kForcedCutSamples);
  EXPECT_EQ(segments[1].start, kT0 + 24s);
  EXPECT_EQ(segments[1].duration, 6400ms);  // 6 s of speech and the post-speech pad
}

TEST(VadDriver, CutEndsTheSpeechWhereTheAudioStopsAndStartsTheTimelineAfresh) {
  // Speech from frame 10 (300 ms) on, through every chunk.
  Scripted scripted(frames_high({{10, 100'000}}));
  ManualClock clock(kT0);
  VadDriver driver = VadDriver::create(scripted.factory(), clock).value();
  ASSERT_TRUE(run_chunks(driver, 0, 20, steady).empty());
  // The device fails 2 s in: everything heard from the padded start is one segment.
  auto cut = driver.cut();
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].start, kT0);
  EXPECT_EQ((*cut)[0].duration, 2s);
  EXPECT_EQ(position_of((*cut)[0].samples.back()), 20u * 1600 - 1);
  // It comes back 1.9 s later: the fresh session takes its time from the first chunk after the hole.
  auto after_hole = [](std::size_t k) { return steady(k) + 1900ms; };
  ASSERT_TRUE(run_chunks(driver, 20, 30, after_hole).empty());
  cut = driver.cut();
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].start, kT0 + 3900ms);
  EXPECT_EQ((*cut)[0].duration, 3s);
  // Nothing confirmed, nothing to cut.
  EXPECT_TRUE(driver.cut()->empty());
  EXPECT_EQ(scripted.sessions, 4u);
}

TEST(VadDriver, StartTimesComeFromTheLastChunkBeforeTheSpeech) {
  Scripted scripted(frames_high({{20, 60}, {200, 240}}));
  ManualClock clock(kT0);
  VadDriver driver = VadDriver::create(scripted.factory(), clock).value();
  // From chunk 10 on the chunks' clock jumps ahead by 59 s (say, audio was lost upstream).
  auto jumping = [](std::size_t k) -> SysTime { return k < 10 ? steady(k) : kT0 + 60s + static_cast<std::int64_t>(k - 9) * 100ms; };
  auto segments = run_chunks(driver, 0, 120, jumping);
  ASSERT_EQ(segments.size(), 2u);
  // Anchored before the jump: the first speech keeps the old timeline.
  EXPECT_EQ(segments[0].start, kT0 + 300ms);
  EXPECT_EQ(segments[0].duration, 1900ms);
  // Re-anchored after it: the second speech (at 5.7 s of audio) follows the new one.
  EXPECT_EQ(segments[1].start, kT0 + 60s + 4700ms);
}

TEST(VadDriver, ClampsSamplesBeforeDetection) {
  Scripted scripted(frames_high({{0, 20}}));
  VadDriver driver = VadDriver::create(scripted.factory()).value();
  std::vector<VadSegment> segments;
  for (std::size_t k = 0; k < 40; ++k) {
    std::vector<float> chunk(1600, k % 2 == 0 ? 3.0f : -2.0f);
    auto got = driver.run(chunk, steady(k));
    ASSERT_TRUE(got.has_value());
    for (auto& s : *got) segments.push_back(std::move(s));
  }
  ASSERT_EQ(segments.size(), 1u);
  for (float s : segments[0].samples) ASSERT_TRUE(s == 1.0f || s == -1.0f) << s;
}

TEST(VadDriver, ModelFailureCostsOneChunk) {
  Scripted scripted(frames_high({{20, 60}}));
  scripted.fail_frame = 5;
  VadDriver driver = VadDriver::create(scripted.factory()).value();
  auto failed = driver.run(position_samples(0, 4800), kT0);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  // The session keeps the audio and goes on; the speech is still found.
  auto segments = run_chunks(driver, 3, 117, steady);
  EXPECT_EQ(segments.size(), 1u);
}

TEST(VadDriver, FailsWhenNoFreshSessionCanBeMade) {
  Scripted scripted(frames_high({{0, 1000}}));
  scripted.fail_session = 1;
  VadDriver driver = VadDriver::create(scripted.factory()).value();
  bool failed = false;
  for (std::size_t k = 0; k < 260 && !failed; ++k) {
    auto result = driver.run(position_samples(k * 1600, 1600), steady(k));
    if (!result) {
      EXPECT_EQ(result.error().what(), "no session today");
      failed = true;
    }
  }
  EXPECT_TRUE(failed);

  scripted.fail_session = scripted.sessions;
  EXPECT_FALSE(VadDriver::create(scripted.factory()).has_value());
}

}  // namespace
}  // namespace quorvel
