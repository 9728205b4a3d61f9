#include "calendar/talk.h"

#include <gtest/gtest.h>

#include "calendar_fakes.h"

namespace quorvel::calendar {
namespace {

using test::hm;

std::vector<TalkSample> every(std::string_view from, std::string_view to, int step_s, std::uint64_t n) {
  std::vector<TalkSample> samples;
  for (DateTime t = hm(from); t < hm(to); t = t + std::chrono::seconds(step_s)) samples.push_back({t, n});
  return samples;
}

std::vector<TalkSample> join(std::vector<TalkSample> a, const std::vector<TalkSample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WordCount, SplitsAtEveryUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    std::uint64_t words;
  } cases[] = {
      {"", 0},
      {"   \t\n", 0},
      {"one", 1},
      {"two  words", 2},
      {" leading and trailing ", 3},
      {"no\u00A0break\u2003em\u3000ideographic", 4},
      {"zero\u200Bwidth", 1},  // U+200B is not white space
      {"čeština je fajn", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(word_count(c.text), c.words) << c.text;
}

TEST(RecentWordCount, CountsTheHalfOpenStretchUpToTheEnd) {
  const std::vector<TalkSample> samples = {{hm("10:00"), 100}, {hm("10:04"), 60}};
  EXPECT_EQ(recent_word_count(samples, hm("10:04:30"), kTalkSpan), 160u);
  // The lower bound is exactly 10:00:00, which lies outside.
  EXPECT_EQ(recent_word_count(samples, hm("10:05"), kTalkSpan), 60u);
  EXPECT_EQ(recent_word_count(samples, hm("09:59:59"), kTalkSpan), 0u);
}

TEST(IdleEnd, DecidesWhenAMeetingIsOver) {
  // 40 words a minute for half an hour, then 20 words a minute for ten minutes.
  const auto steady_then_thin = join(every("10:00", "10:30", 60, 40), every("10:30", "10:40", 60, 20));
  struct Case {
    const char* name;
    std::vector<TalkSample> samples;
    DateTime now;
    DateTime end;
    std::optional<DateTime> cut;
    std::optional<DateTime> want;
  } cases[] = {
      {"before the scheduled end", every("09:00", "10:00", 10, 1), hm("09:59"), hm("10:00"), {}, {}},
      {"every sample after now", every("10:10", "10:20", 10, 100), hm("10:05"), hm("10:00"), {}, {}},
      {"no samples", {}, hm("10:10"), hm("10:00"), {}, {}},
      {"dense talk goes on", every("10:00", "10:10", 60, 40), hm("10:09:30"), hm("10:00"), {}, {}},
      {"cut reached while dense", every("10:00", "10:31", 60, 40), hm("10:30"), hm("10:00"), hm("10:30"),
       hm("10:29")},
      {"cut: only samples from the cut on", every("10:30", "10:35", 60, 40), hm("10:35"), hm("10:00"), hm("10:30"),
       hm("10:30")},
      // At 10:38 the last 300 s hold 5 x 20 words; the latest line whose 300 s held 150 is 10:31
      // (10:27 to 10:29 at 40, 10:30 and 10:31 at 20), not the last line.
      {"thinning talk ends where it was still dense", steady_then_thin, hm("10:38"), hm("10:30"), {}, hm("10:31")},
      {"never dense ends at the last line", every("10:00", "10:20", 60, 10), hm("10:25"), hm("10:15"), {},
       hm("10:19")},
      {"later samples ignored", join(every("10:00", "10:05", 60, 10), every("10:30", "10:40", 10, 100)), hm("10:10"),
       hm("10:00"), {}, hm("10:04")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_end(c.now, c.end, c.cut, c.samples, kTalkSpan, kTalkThreshold), c.want) << c.name;
  }
}

// The result must be the latest line whose preceding 300 s hold enough words: checked against the
// plain definition on irregular talk.
TEST(IdleEnd, AgreesWithTheDefinitionOnIrregularTalk) {
  std::vector<TalkSample> samples;
  DateTime t = hm("10:00");
  unsigned seed = 7;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    t = t + std::chrono::seconds(1 + (seed >> 16) % 40);
    samples.push_back({t, (seed >> 8) % 30});
    if (i % 17 == 0) samples.push_back({t, 5});  // two lines at one time
  }
  for (int k = 0; k < 40; ++k) {
    const DateTime now = samples.back().at + std::chrono::seconds(k * 20);
    std::optional<DateTime> want;
    if (recent_word_count(samples, now, kTalkSpan) < kTalkThreshold) {
      want = samples.back().at;
      for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (recent_word_count(samples, it->at, kTalkSpan) >= kTalkThreshold) {
          want = it->at;
          break;
        }
      }
    }
    EXPECT_EQ(idle_end(now, hm("10:00"), std::nullopt, samples, kTalkSpan, kTalkThreshold), want) << k;
  }
}

}  // namespace
}  // namespace quorvel::calendar
