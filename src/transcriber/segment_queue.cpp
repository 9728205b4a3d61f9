#include "transcriber/segment_queue.h"

namespace quorvel {

bool SegmentQueue::push(VadSegment segment) {
  std::lock_guard lock(mutex_);
  if (queued_samples_ + segment.samples.size() > capacity_) {
    ++dropped_;
    return false;
  }
  queued_samples_ += segment.samples.size();
  items_.push_back({false, std::move(segment)});
  ready_.notify_one();
  return true;
}

void SegmentQueue::push_reset() {
  std::lock_guard lock(mutex_);
  items_.push_back({true, {}});
  ready_.notify_one();
}

void SegmentQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

void SegmentQueue::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  ready_.notify_all();
}

std::optional<SegmentQueue::Item> SegmentQueue::pop(const Clock& clock,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    bool& closed) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !items_.empty() || closed_ || woken_; };
  if (deadline) {
    clock.wait_until(lock, ready_, *deadline, ready);
  } else {
    ready_.wait(lock, ready);
  }
  closed = closed_ && items_.empty();
  if (woken_) {
    woken_ = false;
    return std::nullopt;
  }
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  queued_samples_ -= item.segment.samples.size();
  return item;
}

std::uint64_t SegmentQueue::dropped_segments() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t SegmentQueue::size_samples() const {
  std::lock_guard lock(mutex_);
  return queued_samples_;
}

}  // namespace quorvel
