#include "transcriber/vad_session.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/transcriber_fakes.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

using test::frames_high;
using test::position_of;
using test::position_samples;
using Kind = VadEvent::Kind;

constexpr std::size_t kFrame = 480;

VadSession scripted_session(std::function<float(std::size_t)> script, std::shared_ptr<std::size_t> calls = nullptr) {
  auto session = VadSession::create(test::every_frame(), std::make_unique<test::ScriptedClassifier>(std::move(script), calls));
  EXPECT_TRUE(session.has_value());
  return std::move(*session);
}

// Feeds `frames` frames of position samples in chunks of 1600 (not a whole number of frames).
std::vector<VadEvent> feed(VadSession& session, std::size_t frames, std::size_t& position) {
  std::vector<VadEvent> events;
  std::size_t end = position + frames * kFrame;
  while (position < end) {
    std::size_t n = std::min<std::size_t>(1600, end - position);
    auto got = session.process(position_samples(position, n));
    EXPECT_TRUE(got.has_value()) << got.error().what();
    if (got) {
      for (auto& e : *got) events.push_back(std::move(e));
    }
    position += n;
  }
  return events;
}

struct Expected {
  Kind kind;
  std::uint64_t start_ms;
  std::uint64_t end_ms = 0;
};

struct Case {
  const char* name;
  std::function<float(std::size_t)> script;
  std::size_t frames;
  std::vector<Expected> events;
};

TEST(VadSession, SpeechStateMachine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      // The crossing frame starts at 600 ms: the speech starts 300 ms before it; the low run begins
      // at 1800 ms and the segment ends 400 ms after that.
      {"speech then silence", frames_high({{20, 60}}), 120,
       {{Kind::SpeechStart, 300}, {Kind::SpeechEnd, 300, 2200}}},
      {"speech at the session start", frames_high({{0, 40}}), 100,
       {{Kind::SpeechStart, 0}, {Kind::SpeechEnd, 0, 1600}}},
      {"pre-speech pad clipped at the session start", frames_high({{5, 45}}), 100,
       {{Kind::SpeechStart, 0}, {Kind::SpeechEnd, 0, 1750}}},
      {"exactly 0.5 never starts", [](std::size_t) { return 0.5f; }, 200, {}},
      {"exactly 0.35 is not low",
       [](std::size_t f) { return f >= 20 && f < 60 ? 0.9f : f >= 60 ? 0.35f : 0.1f; }, 200,
       {{Kind::SpeechStart, 300}}},
      {"eight high frames are dropped", frames_high({{20, 28}}), 120, {}},
      // The ninth frame after the crossing confirms even though it is low; it also starts the low run.
      {"nine high frames confirm on the next frame", frames_high({{20, 29}}), 120,
       {{Kind::SpeechStart, 300}, {Kind::SpeechEnd, 300, 1270}}},
      {"fifty low frames do not end a speech", frames_high({{20, 60}, {110, 150}}), 260,
       {{Kind::SpeechStart, 300}, {Kind::SpeechEnd, 300, 4900}}},
      {"probabilities between the thresholds keep a speech going",
       [](std::size_t f) { return f == 20 ? 0.9f : f > 20 ? 0.4f : 0.1f; }, 300, {{Kind::SpeechStart, 300}}},
      {"NaN never starts a speech", [nan](std::size_t) { return nan; }, 100, {}},
      {"NaN restarts the low run",
       [nan](std::size_t f) { return f >= 20 && f < 60 ? 0.9f : f == 100 ? nan : 0.1f; }, 200,
       {{Kind::SpeechStart, 300}, {Kind::SpeechEnd, 300, 3430}}},
      {"two speeches, the second reaching into the first's post-speech pad", frames_high({{20, 60}, {120, 160}}), 260,
       {{Kind::SpeechStart, 300}, {Kind::SpeechEnd, 300, 2200}, {Kind::SpeechStart, 3300},
        {Kind::SpeechEnd, 3300, 5200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VadSession session = scripted_session(c.script);
    std::size_t position = 0;
    auto events = feed(session, c.frames, position);
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.events[i].kind) << i;
      EXPECT_EQ(events[i].start_ms, c.events[i].start_ms) << i;
      if (events[i].kind != Kind::SpeechEnd) continue;
      EXPECT_EQ(events[i].end_ms, c.events[i].end_ms) << i;
      const auto& samples = events[i].samples;
      ASSERT_EQ(samples.size(), (c.events[i].end_ms - c.events[i].start_ms) * 16) << i;
      EXPECT_EQ(position_of(samples.front()), c.events[i].start_ms * 16) << i;
      EXPECT_EQ(position_of(samples.back()), c.events[i].end_ms * 16 - 1) << i;
    }
  }
}

TEST(VadSession, ConfirmedSpeechIsReportedWhileItRuns) {
  VadSession session = scripted_session(frames_high({{20, 1000}}));
  std::size_t position = 0;
  feed(session, 28, position);
  EXPECT_FALSE(session.is_speech());
  feed(session, 2, position);
  ASSERT_TRUE(session.is_speech());
  // From the padded start to the last sample received, unprocessed remainder included.
  session.process(position_samples(position, 100)).value();
  position += 100;
  EXPECT_EQ(session.current_speech_len(), position - 300 * 16);
  EXPECT_EQ(position_of(session.current_speech().front()), 300u * 16);
  EXPECT_EQ(session.audio_duration(), Nanos(static_cast<std::int64_t>(position) * 62'500));
}

TEST(VadSession, ChunksShorterThanAFrameWaitForTheNext) {
  auto calls = std::make_shared<std::size_t>(0);
  VadSession session = scripted_session([](std::size_t) { return 0.1f; }, calls);
  session.process(std::vector<float>(479, 0.0f)).value();
  EXPECT_EQ(*calls, 0u);
  session.process(std::vector<float>(1, 0.0f)).value();
  EXPECT_EQ(*calls, 1u);
  session.process(std::vector<float>(959, 0.0f)).value();
  EXPECT_EQ(*calls, 2u);
}

TEST(VadSession, BufferStaysBoundedThroughAnHourOfSilence) {
  VadSession session = scripted_session(frames_high({{120'020, 120'060}}));  // speech just after an hour
  std::size_t position = 0;
  std::size_t most = 0;
  for (std::size_t i = 0; i < 36'000; ++i) {  // one hour in 100 ms chunks
    ASSERT_TRUE(session.process(position_samples(position, 1600)).value().empty());
    position += 1600;
    most = std::max(most, session.buffered_samples());
  }
  // The pre-speech pad, a partial frame and one chunk.
  EXPECT_LE(most, 4800u + kFrame + 1600u);
  auto events = feed(session, 120, position);
  ASSERT_EQ(events.size(), 2u);
  // The speech after the hour still gets its full pre-speech pad from the retained audio.
  EXPECT_EQ(events[1].start_ms, 120'020u * 30 - 300);
  EXPECT_EQ(position_of(events[1].samples.front()), (events[1].start_ms * 16) & 0xFFFFF);
  EXPECT_EQ(events[1].samples.size(), (events[1].end_ms - events[1].start_ms) * 16);
}

TEST(VadSession, InferenceFailureCostsTheCallButKeepsTheAudio) {
  auto calls = std::make_shared<std::size_t>(0);
  auto classifier = std::make_unique<test::ScriptedClassifier>(frames_high({{0, 40}}), calls);
  classifier->fail_at = 3;
  VadSession session = VadSession::create(test::every_frame(), std::move(classifier)).value();
  auto first = session.process(position_samples(0, 10 * kFrame));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().what(), "scripted inference failure");
  EXPECT_EQ(*calls, 4u);
  // The failed frame and the ones after it run with the next call.
  session.process({}).value();
  EXPECT_EQ(*calls, 11u);
  EXPECT_EQ(session.audio_duration(), std::chrono::milliseconds(300));
}

TEST(VadSession, SliceOutsideTheRetainedAudio) {
  VadSession session = scripted_session([](std::size_t) { return 0.1f; });
  session.process(position_samples(0, 1600)).value();  // 100 ms
  EXPECT_EQ(session.speech_slice(20, 60).value().size(), 640u);
  EXPECT_EQ(session.speech_slice(20, std::nullopt).value().size(), 1280u);
  EXPECT_EQ(session.speech_slice(20, 120).error().what(), "Duration 120ms is outside of session audio range");
  // A start past the end with no end given names the start.
  EXPECT_EQ(session.speech_slice(150, std::nullopt).error().what(), "Duration 150ms is outside of session audio range");
}

TEST(VadSession, SampleRates) {
  auto refused = VadSession::create(VadConfig{.sample_rate = 44100},
                                    std::make_unique<test::ScriptedClassifier>([](std::size_t) { return 0.0f; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "Unsupported sample rate, use 8000 or 16000!");

  auto classifier = std::make_unique<test::ScriptedClassifier>(frames_high({{20, 60}}));
  auto* raw = classifier.get();
  VadSession session = VadSession::create(VadConfig{.sample_rate = 8000, .silence_gate = 0.0f}, std::move(classifier)).value();
  std::vector<VadEvent> events;
  for (std::size_t f = 0; f < 120; ++f) {
    auto got = session.process(std::vector<float>(240, 0.0f));
    ASSERT_TRUE(got.has_value());
    for (auto& e : *got) events.push_back(std::move(e));
  }
  EXPECT_EQ(raw->last_frame_size, 240u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].end_ms, 2200u);
  EXPECT_EQ(events[1].samples.size(), (2200u - 300u) * 8);
}

// Frames of one level each; the first sample of frame i is (i + 1) / 10^6, which names the frame
// to the model below and is itself far below the gate.
struct Stretch {
  std::size_t frames;
  float level;
};
std::vector<float> stretches(const std::vector<Stretch>& pattern) {
  std::vector<float> audio;
  for (const Stretch& stretch : pattern) {
    for (std::size_t f = 0; f < stretch.frames; ++f) {
      const std::size_t index = audio.size() / kFrame;
      audio.push_back(static_cast<float>(index + 1) * 1e-6f);
      audio.insert(audio.end(), kFrame - 1, stretch.level);
    }
  }
  return audio;
}

// Speech where a frame is loud; notes which frames it was asked about.
class FrameLog final : public FrameClassifier {
 public:
  explicit FrameLog(std::vector<std::size_t>& heard) : heard_(heard) {}
  Result<float> infer(std::span<const float> frame) override {
    heard_.push_back(static_cast<std::size_t>(std::lround(frame[0] * 1e6f)) - 1);
    return std::fabs(frame[1]) > 0.1f ? 0.9f : 0.05f;
  }

 private:
  std::vector<std::size_t>& heard_;
};

using namespace std::chrono_literals;

std::vector<std::size_t> frame_range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t f = from; f < to; ++f) out.push_back(f);
  return out;
}

TEST(VadSession, QuietFramesWaitForTheModelWhileNoSpeechIsOpen) {
  constexpr float kQuiet = 1e-4f;  // -80 dBFS
  constexpr float kLoud = 0.5f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct GateCase {
    const char* name;
    float gate;
    std::chrono::milliseconds hold;
    std::vector<Stretch> pattern;
    std::vector<std::size_t> heard;
    std::uint64_t passed_over;
    std::uint64_t waiting;  // at the end
  };
  const GateCase cases[] = {
      // The quiet frames are heard when the sound comes, in order; the candidate it opens is dropped
      // at frame 25, after which quiet frames wait again.
      {"silence, a short sound, silence", 0.001f, 120s, {{20, kQuiet}, {5, kLoud}, {5, kQuiet}}, frame_range(0, 26), 0, 4},
      // Of a longer quiet stretch than the hold (10 frames) only the last 10 frames are heard.
      {"silence longer than the hold", 0.001f, 300ms, {{25, kQuiet}, {1, kLoud}}, frame_range(15, 26), 15, 0},
      // Confirmed speech keeps the model running through its silence until the speech ends at the
      // 51st low frame (62); only then do quiet frames wait.
      {"speech, then its silence", 0.001f, 120s, {{12, kLoud}, {63, kQuiet}}, frame_range(0, 63), 0, 12},
      {"a frame holding a NaN is heard", 0.001f, 120s, {{2, kQuiet}, {1, nan}}, frame_range(0, 3), 0, 0},
      {"a frame just above the gate is heard", 0.001f, 120s, {{12, kQuiet}, {1, 0.0011f}}, frame_range(0, 13), 0, 0},
      {"no gate", 0.0f, 120s, {{5, kQuiet}}, frame_range(0, 5), 0, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> audio = stretches(c.pattern);
    auto run = [&](float gate, std::vector<std::size_t>& heard, VadSession* out) {
      VadConfig config;
      config.silence_gate = gate;
      config.gate_hold = c.hold;
      VadSession session = VadSession::create(config, std::make_unique<FrameLog>(heard)).value();
      std::vector<VadEvent> events;
      for (std::size_t at = 0; at < audio.size(); at += 1600) {
        auto got = session.process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        EXPECT_TRUE(got.has_value());
        for (auto& e : *got) events.push_back(std::move(e));
      }
      if (out) *out = std::move(session);
      return events;
    };
    std::vector<std::size_t> heard;
    VadSession session = scripted_session([](std::size_t) { return 0.0f; });
    auto events = run(c.gate, heard, &session);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(session.gated_frames(), c.passed_over);
    EXPECT_EQ(session.held_frames(), c.waiting);
    // Whatever waited or was passed over, the events are those of a session that heard every frame.
    std::vector<std::size_t> all;
    auto reference = run(0.0f, all, nullptr);
    ASSERT_EQ(events.size(), reference.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, reference[i].kind) << i;
      EXPECT_EQ(events[i].start_ms, reference[i].start_ms) << i;
      EXPECT_EQ(events[i].end_ms, reference[i].end_ms) << i;
      EXPECT_EQ(events[i].samples, reference[i].samples) << i;
    }
  }
}

TEST(VadSession, AnHourOfDigitalSilenceRunsNoModelAndHoldsBoundedAudio) {
  std::vector<std::size_t> heard;
  VadSession session = VadSession::create(VadConfig{}, std::make_unique<FrameLog>(heard)).value();
  const std::vector<float> zeros(1600, 0.0f);
  std::size_t most = 0;
  for (int i = 0; i < 36'000; ++i) {
    ASSERT_TRUE(session.process(zeros).value().empty());
    most = std::max(most, session.buffered_samples());
  }
  EXPECT_TRUE(heard.empty());
  // The hold, the step it is passed over in, and the pre-speech pad.
  EXPECT_LE(most, (120 + 10) * 16000u + 4800u + 1600u);
  EXPECT_EQ(session.gated_frames() + session.held_frames(), 36'000u * 1600 / kFrame);
}

// The real model on synthetic speech: the segment runs from 300 ms before the speech to 400 ms
// after it. The model needs a frame or two to notice speech, and its recurrent state lets the
// probability decay over up to about 100 ms after the last sound, so the end may come later.
TEST(VadSession, SileroFindsSpokenSentences) {
  if (auto missing = test::missing_speech_tools()) GTEST_SKIP() << *missing;
  test::TempDir dir;
  const char* sentences[] = {"The quarterly figures arrive on Thursday morning.", "Hello everyone, let us begin.",
                             "Please share your screen now."};
  for (const char* sentence : sentences) {
    SCOPED_TRACE(sentence);
    std::vector<float> speech = test::espeak_speech(sentence, dir.path());
    ASSERT_FALSE(speech.empty());
    auto [onset, offset] = test::loud_span(speech);
    const std::size_t lead = 16000;
    std::vector<float> audio(lead, 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 3 * 16000, 0.0f);

    auto session = new_vad_session(VadConfig{});
    ASSERT_TRUE(session.has_value()) << session.error().what();
    std::vector<VadEvent> ends;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      std::span<const float> chunk(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at));
      auto events = session->process(chunk);
      ASSERT_TRUE(events.has_value()) << events.error().what();
      for (auto& e : *events) {
        if (e.kind == Kind::SpeechEnd) ends.push_back(std::move(e));
      }
    }
    ASSERT_EQ(ends.size(), 1u);
    double start_error = static_cast<double>(ends[0].start_ms) - (static_cast<double>(lead + onset) / 16.0 - 300.0);
    double end_error = static_cast<double>(ends[0].end_ms) - (static_cast<double>(lead + offset) / 16.0 + 400.0);
    EXPECT_LE(std::fabs(start_error), 60.0);
    EXPECT_GE(end_error, -60.0);
    EXPECT_LE(end_error, 60.0 + 60.0);
  }
}

}  // namespace
}  // namespace quorvel
