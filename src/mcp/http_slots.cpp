#include "mcp/http_slots.h"

namespace quorvel::mcp {

std::shared_ptr<ConnectionSlots> ConnectionSlots::make(std::size_t busy_places, std::size_t waiting_places) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(busy_places, waiting_places));
}

void ConnectionSlots::enter_waiting(Slot& slot) {
  if (waiting_.size() >= waiting_places_ && !waiting_.empty()) {
    Slot* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->state_ = Slot::State::Evicted;
    // The evicted connection ends on its own thread a moment later; its place is free from now.
    if (oldest->evict_) oldest->evict_();
  }
  slot.place_ = waiting_.insert(waiting_.end(), &slot);
  slot.state_ = Slot::State::Waiting;
}

std::shared_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(std::function<void()> evict) {
  auto slot = std::make_shared<Slot>(shared_from_this(), std::move(evict));
  std::lock_guard lock(mutex_);
  if (waiting_places_ == 0) return nullptr;
  enter_waiting(*slot);
  return slot;
}

std::size_t ConnectionSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t ConnectionSlots::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

ConnectionSlots::Slot::~Slot() {
  std::lock_guard lock(table_->mutex_);
  if (state_ == State::Waiting) table_->waiting_.erase(place_);
  if (state_ == State::Busy) --table_->busy_;
}

void ConnectionSlots::Slot::waiting() {
  std::lock_guard lock(table_->mutex_);
  if (state_ == State::Waiting || state_ == State::Evicted) return;
  if (state_ == State::Busy) --table_->busy_;
  table_->enter_waiting(*this);
}

bool ConnectionSlots::Slot::busy() {
  std::lock_guard lock(table_->mutex_);
  if (state_ == State::Evicted) return false;
  if (state_ == State::Waiting) table_->waiting_.erase(place_);
  if (state_ == State::Busy) return true;
  if (table_->busy_ >= table_->busy_places_) {
    state_ = State::Idle;
    return false;
  }
  ++table_->busy_;
  state_ = State::Busy;
  return true;
}

}  // namespace quorvel::mcp
