#pragma once
// Bounded channels between threads. A channel ends for the receiver when every Sender is gone,
// and for the senders when the Receiver is gone, so either side learns that the other stopped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::uint64_t dropped = 0;
};
}  // namespace detail

enum class TrySend { Sent, Full, Disconnected };

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while the channel is full; false when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // Never blocks; a full channel counts the item as dropped.
  TrySend try_send(T value) {
    if (!state_) return TrySend::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::Disconnected;
    if (state_->items.size() >= state_->capacity) {
      ++state_->dropped;
      return TrySend::Full;
    }
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return TrySend::Sent;
  }

  bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    // The last owner may be this sender: keep the state alive until its mutex is unlocked.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->not_empty.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks for the next item; nothing once every sender is gone and the channel is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // As recv, but gives up after `timeout`; `timed_out` tells a time-out from the end.
  std::optional<T> recv_for(std::chrono::nanoseconds timeout, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    bool ready = state_->not_empty.wait_for(
        lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!ready) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    return pop_locked();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True once every sender is gone and nothing is left to read.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Items refused by try_send because the channel was full.
  std::uint64_t dropped() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Stops receiving: queued items are dropped and senders see the channel as disconnected.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
      state_->not_full.notify_all();
    }
    state_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->not_full.notify_one();
    return value;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
};

// A channel that holds at most `capacity` items (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  Sender<T> tx;
  tx.state_ = state;
  tx.attach();
  Receiver<T> rx;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

}  // namespace quorvel
