#include "transcriber/segment.h"

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "transcriber/transcriber_fakes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using LineKind = TranscriptLineEvent::Kind;

// 09:00 UTC, 10:00 at the user's offset of +01:00.
const SysTime kSegmentT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h;
constexpr std::int32_t kOffset = 3600;

std::vector<float> speech(std::size_t n, float level = 0.2f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return out;
}

VadSegment segment_at(SysTime start, std::size_t n) {
  return VadSegment{speech(n), samples_duration(n), start};
}

using test::FakeEngine;

// Answers from a list in order ("" for no text); past the list, "more".
std::unique_ptr<FakeEngine> scripted_engine(std::vector<std::string> answers, std::optional<std::string> lang = "en") {
  auto queue = std::make_shared<std::deque<std::string>>(answers.begin(), answers.end());
  return std::make_unique<FakeEngine>([queue, lang](std::span<const float>, std::string_view) {
    std::string text = "more";
    if (!queue->empty()) {
      text = queue->front();
      queue->pop_front();
    }
    return Result<Transcription>(Transcription{text, lang});
  });
}

class Segments : public ::testing::Test {
 protected:
  void make(std::unique_ptr<SpeechEngine> engine, std::unique_ptr<SpeakerSplitter> splitter) {
    handler = std::make_unique<SegmentHandler>(store, std::move(engine), std::move(splitter), clock);
  }
  void handle(const VadSegment& segment, std::string_view language = "en") {
    handler->handle_segment(segment, language, [this](const TranscriptLineEvent& e) { events.push_back(e); });
  }
  DateTime local(SysTime t) const { return DateTime{t, kOffset}; }

  ManualClock clock{kSegmentT0, kOffset};
  std::shared_ptr<test::MemoryLineStore> store = std::make_shared<test::MemoryLineStore>();
  std::unique_ptr<SegmentHandler> handler;
  std::vector<TranscriptLineEvent> events;
};

TEST_F(Segments, SilenceGate) {
  make(test::engine_saying("words"), nullptr);
  // One peak sample and a constant level making the whole segment's RMS 0.009.
  auto shaped = [](float peak) {
    const std::size_t n = 16'000;
    float level = static_cast<float>(std::sqrt((0.009 * 0.009 * n - peak * peak) / (n - 1)));
    std::vector<float> s(n, level);
    s[n / 2] = peak;
    return VadSegment{s, samples_duration(n), kSegmentT0};
  };
  handle(shaped(0.06f));
  EXPECT_EQ(store->lines.size(), 1u);
  handle(shaped(0.04f));
  handle(VadSegment{{}, Nanos(0), kSegmentT0});
  EXPECT_EQ(store->lines.size(), 1u);
}

TEST_F(Segments, WithoutSplitterEverySegmentIsOneLine) {
  auto engine = test::engine_saying("  Budget   approved [applause] ", "de");
  FakeEngine* raw = engine.get();
  make(std::move(engine), nullptr);
  handle(segment_at(kSegmentT0 + 250ms, 8'000), "de, en");
  handle(segment_at(kSegmentT0 + 1s, 40'000), "de, en");
  ASSERT_EQ(store->lines.size(), 2u);
  EXPECT_EQ(store->lines[0].t, local(kSegmentT0 + 250ms));
  EXPECT_EQ(store->lines[0].t.offset_s, kOffset);
  EXPECT_EQ(store->lines[0].d, 500u);
  EXPECT_EQ(store->lines[0].text, "Budget approved");
  EXPECT_EQ(store->lines[0].lang, "de");
  EXPECT_EQ(store->lines[1].d, 2500u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LineKind::New);
  EXPECT_EQ(events[0].d, 500u);
  EXPECT_EQ(events[1].lang, std::nullopt);  // the store wrote no language: same as the line before
  // Short audio is padded to 1.04 s; the setting text reaches the engine as given.
  ASSERT_EQ(raw->calls.size(), 2u);
  EXPECT_EQ(raw->calls[0].samples, kMinTranscriptionSamples);
  EXPECT_EQ(raw->calls[1].samples, 40'000u);
  EXPECT_EQ(raw->calls[0].language, "de, en");
  EXPECT_FALSE(handler->held().has_value());
}

TEST_F(Segments, FilteredAndFailedTranscriptionsStoreNothing) {
  const char* texts[] = {"[Music]", "\u266A", "no no no no no no", "Titulky vytvořil JohnyX", "Konec videa!", ""};
  for (const char* text : texts) {
    make(test::engine_saying(text), nullptr);
    handle(segment_at(kSegmentT0, 16'000));
  }
  make(std::make_unique<FakeEngine>([](std::span<const float>, std::string_view) -> Result<Transcription> {
         return fail("out of memory");
       }),
       nullptr);
  handle(segment_at(kSegmentT0, 16'000));
  make(nullptr, test::one_speaker());
  handle(segment_at(kSegmentT0, 16'000));
  EXPECT_TRUE(store->lines.empty());
  EXPECT_TRUE(events.empty());
}

// Two one-second segments, the second starting `gap` after the first ends.
struct MergeCase {
  const char* name;
  SysTime first_start;
  std::chrono::milliseconds gap;
  bool merges;
};

TEST_F(Segments, MergesSegmentsCloseInTimeOnTheSameDay) {
  // 22:59:58 UTC is 23:59:58 at +01:00: a segment there ends at 23:59:59 local.
  const SysTime before_midnight = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 22h + 59min + 58s;
  const MergeCase cases[] = {
      {"3000 ms apart", kSegmentT0, 3000ms, true},
      {"3001 ms apart", kSegmentT0, 3001ms, false},
      {"overlapping", kSegmentT0, -200ms, true},
      {"on either side of local midnight", before_midnight, 2000ms, false},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<test::MemoryLineStore>();
    events.clear();
    make(scripted_engine({"First part.", "First part. Second part."}), test::one_speaker());
    handle(segment_at(c.first_start, 16'000));
    SysTime second = c.first_start + 1s + c.gap;
    handle(segment_at(second, 16'000));
    if (c.merges) {
      ASSERT_EQ(store->lines.size(), 1u);
      EXPECT_EQ(store->lines[0].t, local(c.first_start));
      EXPECT_EQ(store->lines[0].text, "First part. Second part.");
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(second + 1s - c.first_start).count();
      EXPECT_EQ(store->lines[0].d, static_cast<std::uint64_t>(d));
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].kind, LineKind::Updated);
      EXPECT_EQ(events[1].t, local(c.first_start));
      EXPECT_EQ(events[1].d, static_cast<std::uint64_t>(d));
      EXPECT_EQ(events[1].lang, "en");  // the rewritten line keeps its language
      ASSERT_TRUE(handler->held().has_value());
      EXPECT_EQ(handler->held()->samples.size(), 16'000u + kMergeSilenceSamples + 16'000u);
    } else {
      ASSERT_EQ(store->lines.size(), 2u);
      EXPECT_EQ(store->lines[1].t, local(second));
      EXPECT_EQ(events[1].kind, LineKind::New);
    }
  }
}

TEST_F(Segments, ContinuationOfATurnWithoutALineAppendsAtItsTime) {
  make(scripted_engine({"", "Only now there is text."}), test::one_speaker());
  handle(segment_at(kSegmentT0, 16'000));
  EXPECT_TRUE(store->lines.empty());
  handle(segment_at(kSegmentT0 + 2s, 16'000));
  ASSERT_EQ(store->lines.size(), 1u);
  EXPECT_EQ(store->lines[0].t, local(kSegmentT0));
  EXPECT_EQ(store->lines[0].d, 3000u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, LineKind::New);
  ASSERT_TRUE(handler->held().has_value());
  EXPECT_TRUE(handler->held()->stored);
}

TEST_F(Segments, SilentSegmentInBetweenDoesNotStopTheMerge) {
  make(scripted_engine({"One.", "One. Two."}), test::one_speaker());
  handle(segment_at(kSegmentT0, 16'000));
  handle(VadSegment{std::vector<float>(16'000, 0.001f), 1s, kSegmentT0 + 1s});
  handle(segment_at(kSegmentT0 + 2s, 16'000));
  ASSERT_EQ(store->lines.size(), 1u);
  EXPECT_EQ(store->lines[0].text, "One. Two.");
}

TEST_F(Segments, StoreFailures) {
  make(scripted_engine({"One.", "One. Two.", "One. Two. Three."}), test::one_speaker());
  store->fail_appends = true;
  handle(segment_at(kSegmentT0, 16'000));
  EXPECT_FALSE(handler->held()->stored);
  // The continuation tries an append again, since no line exists yet.
  store->fail_appends = false;
  handle(segment_at(kSegmentT0 + 2s, 16'000));
  ASSERT_EQ(store->lines.size(), 1u);
  EXPECT_EQ(store->lines[0].text, "One. Two.");
  // A failed rewrite keeps the old text; the turn still counts as stored.
  store->fail_updates = true;
  handle(segment_at(kSegmentT0 + 4s, 16'000));
  EXPECT_EQ(store->lines[0].text, "One. Two.");
  EXPECT_TRUE(handler->held()->stored);
  EXPECT_EQ(events.size(), 1u);
}

// Splits a merged buffer by fixed positions relative to the held audio (H) and the segment's first
// sample (O = H + 3200).
TEST_F(Segments, TurnsOfAMergedBuffer) {
  const std::size_t held = 16'000;
  const std::size_t offset = held + kMergeSilenceSamples;
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;  // positions in the merged buffer
    std::vector<std::pair<LineKind, std::uint64_t>> lines_after_first;  // kind and duration
    std::optional<std::size_t> held_after;
  };
  const Case cases[] = {
      {"a turn continuing the held one rewrites its line", {{0, offset + 8'000, 0}},
       {{LineKind::Updated, 2500}}, held + kMergeSilenceSamples + 8'000},
      {"a turn inside the held audio and a new speaker", {{0, held, 0}, {held, offset + 16'000, 1}},
       {{LineKind::New, 1000}}, 16'000},
      {"a turn starting in the inserted silence begins at the segment's first sample",
       {{held + 1'000, offset + 16'000, 1}}, {{LineKind::New, 1000}}, 16'000},
      {"a last turn inside the held audio leaves nothing held", {{offset, offset + 16'000, 1}, {100, 200, 0}},
       {{LineKind::New, 1000}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<test::MemoryLineStore>();
    events.clear();
    bool first = true;
    auto turns = c.turns;
    make(scripted_engine({"First.", "Second."}),
         std::make_unique<test::FakeSplitter>([&first, turns](std::size_t n) -> Result<std::vector<SpeakerTurn>> {
           if (first) {
             first = false;
             return std::vector<SpeakerTurn>{{0, n, 0}};
           }
           return turns;
         }));
    handle(segment_at(kSegmentT0, held));
    handle(segment_at(kSegmentT0 + 1s + 1s, 16'000));
    ASSERT_EQ(events.size(), 1 + c.lines_after_first.size());
    for (std::size_t i = 0; i < c.lines_after_first.size(); ++i) {
      EXPECT_EQ(events[1 + i].kind, c.lines_after_first[i].first);
      EXPECT_EQ(events[1 + i].d, c.lines_after_first[i].second);
      if (events[1 + i].kind == LineKind::New) {
        EXPECT_EQ(events[1 + i].t, local(kSegmentT0 + 2s));
      }
    }
    if (c.held_after) {
      ASSERT_TRUE(handler->held().has_value());
      EXPECT_EQ(handler->held()->samples.size(), *c.held_after);
    } else {
      EXPECT_FALSE(handler->held().has_value());
    }
  }
}

TEST_F(Segments, SeveralSpeakersInOneSegment) {
  make(scripted_engine({"Alice speaks.", "Bob answers."}),
       std::make_unique<test::FakeSplitter>([](std::size_t) -> Result<std::vector<SpeakerTurn>> {
         return std::vector<SpeakerTurn>{{0, 24'000, 0}, {24'000, 56'000, 1}};
       }));
  handle(segment_at(kSegmentT0, 56'000));
  ASSERT_EQ(store->lines.size(), 2u);
  EXPECT_EQ(store->lines[0].t, local(kSegmentT0));
  EXPECT_EQ(store->lines[0].d, 1500u);
  EXPECT_EQ(store->lines[1].t, local(kSegmentT0 + 1500ms));
  EXPECT_EQ(store->lines[1].d, 2000u);
  ASSERT_TRUE(handler->held().has_value());
  EXPECT_EQ(handler->held()->start, local(kSegmentT0 + 1500ms));
  EXPECT_EQ(handler->held()->end, kSegmentT0 + 3500ms);
}

TEST_F(Segments, SplitterFailureOrNoTurnsTranscribesTheSegmentWhole) {
  for (bool failing : {true, false}) {
    store = std::make_shared<test::MemoryLineStore>();
    make(test::engine_saying("Whole."),
         std::make_unique<test::FakeSplitter>([failing](std::size_t) -> Result<std::vector<SpeakerTurn>> {
           if (failing) return fail("network exploded");
           return std::vector<SpeakerTurn>{};
         }));
    handle(segment_at(kSegmentT0, 16'000));
    handle(segment_at(kSegmentT0 + 1500ms, 20'000));
    ASSERT_EQ(store->lines.size(), 2u) << failing;
    EXPECT_EQ(store->lines[1].t, local(kSegmentT0 + 1500ms));
    EXPECT_EQ(store->lines[1].d, 1250u);
    EXPECT_FALSE(handler->held().has_value());
  }
}

TEST_F(Segments, HeldAudioStopsAt24Seconds) {
  make(test::engine_saying("Long."), test::one_speaker());
  handle(segment_at(kSegmentT0, kMaxHeldSamples));
  ASSERT_TRUE(handler->held().has_value());
  handle(segment_at(kSegmentT0 + 30s, kMaxHeldSamples + 1));
  EXPECT_FALSE(handler->held().has_value());
  // A continuation that would grow past the cap is not held either.
  handle(segment_at(kSegmentT0 + 60s, 200'000));
  handle(segment_at(kSegmentT0 + 73s, 200'000));
  EXPECT_FALSE(handler->held().has_value());
  EXPECT_EQ(store->lines.size(), 3u);
}

}  // namespace
}  // namespace quorvel
