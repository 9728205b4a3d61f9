#pragma once
// The queue between voice activity detection and transcription. It is bounded by the audio it
// holds, not by the number of segments, so that a slow engine can fall minutes behind without
// losing speech; what does not fit is dropped and counted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "transcriber/vad_driver.h"

namespace quorvel {

class SegmentQueue {
 public:
  // Either a speech segment, or the mark that detection started afresh (after it, nothing may
  // continue what came before).
  struct Item {
    bool reset = false;
    VadSegment segment;
  };

  explicit SegmentQueue(std::size_t capacity_samples) : capacity_(capacity_samples) {}

  // False when the segment does not fit next to what is queued; it is then dropped and counted.
  bool push(VadSegment segment);
  // Marks never count against the bound and are never dropped.
  void push_reset();
  // No more items will come; the queued ones can still be taken.
  void close();
  // Makes the pop that waits now, or else the next one, return without an item: the taker has a
  // request to serve.
  void wake();

  // The oldest item, waiting for one as long as needed. Nothing when woken, when `clock` reaches
  // `deadline` first (there is no limit without one), or when the queue is closed and empty
  // (`closed` tells that).
  std::optional<Item> pop(const Clock& clock, std::optional<std::chrono::steady_clock::time_point> deadline,
                          bool& closed);

  std::uint64_t dropped_segments() const;
  // The speech queued now, in samples.
  std::size_t size_samples() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  std::size_t queued_samples_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace quorvel
