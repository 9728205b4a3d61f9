#include "calendar/talk.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace quorvel::calendar {

std::uint64_t word_count(std::string_view text) { return split_white_space(text).size(); }

std::uint64_t recent_word_count(const std::vector<TalkSample>& samples, const DateTime& end, Nanos span) {
  const DateTime lower = end - span;
  std::uint64_t words = 0;
  for (const auto& s : samples) {
    if (s.at > lower && s.at <= end) words += s.words;
  }
  return words;
}

std::optional<DateTime> idle_end(const DateTime& now, const DateTime& end, const std::optional<DateTime>& cut,
                                 const std::vector<TalkSample>& samples, Nanos span, std::uint64_t threshold) {
  // Samples are in time order, so the ones at or before now are a prefix.
  const auto kept_end = std::partition_point(samples.begin(), samples.end(),
                                             [&](const TalkSample& s) { return s.at <= now; });
  const std::vector<TalkSample> kept(samples.begin(), kept_end);
  if (now < end || kept.empty()) return std::nullopt;
  if (cut && now >= *cut) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (it->at < *cut) return it->at;
    }
    return kept.front().at;
  }
  if (recent_word_count(kept, now, span) >= threshold) return std::nullopt;
  // Each sample's window (at - span, at] as a sliding sum from the last sample backwards: both
  // ends only move towards the front, and [lo, hi) is always what the sum holds.
  std::uint64_t sum = 0;
  std::size_t lo = kept.size();
  std::size_t hi = kept.size();
  for (std::size_t i = kept.size(); i-- > 0;) {
    const DateTime at = kept[i].at;
    while (hi > 0 && kept[hi - 1].at > at) sum -= kept[--hi].words;
    while (lo > 0 && kept[lo - 1].at > at - span) sum += kept[--lo].words;
    if (sum >= threshold) return at;
  }
  return kept.back().at;
}

}  // namespace quorvel::calendar
