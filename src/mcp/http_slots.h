#pragma once
// The connection slots of the HTTP endpoint. A connection waits for a request header (fresh, idle
// between keep-alive requests, or a sender that stalls halfway) in one of the waiting places; when
// they are all taken, a new connection closes the one that has waited longest. A connection whose
// header has come whole takes a busy place until its request is answered, and keeps it: no
// connection that has not sent a whole header can take it away. So a client that keeps hundreds of
// connections half-sent delays others by the time they take to send a header, and never shuts
// them out. Only when every busy place is taken is a whole request refused.
//
// Thread-safe. The eviction callback runs under the table's lock: it must only hand the close to
// the connection's own thread (a post), never close or wait there.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quorvel::mcp {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  class Slot;

  static std::shared_ptr<ConnectionSlots> make(std::size_t busy_places, std::size_t waiting_places);

  // A slot for a new connection, waiting for its first header; `evict` closes the connection
  // should its waiting place be needed (called at most once a wait, under the table's lock).
  std::shared_ptr<Slot> admit(std::function<void()> evict);
  // Connections waiting for a header, those being closed to make room not counted.
  std::size_t waiting() const;
  // Connections with a request in progress.
  std::size_t busy() const;

 private:
  ConnectionSlots(std::size_t busy_places, std::size_t waiting_places)
      : busy_places_(busy_places), waiting_places_(waiting_places) {}
  // Under mutex_: a waiting place for `slot`, closing the longest waiting connection when needed.
  void enter_waiting(Slot& slot);

  mutable std::mutex mutex_;
  const std::size_t busy_places_;
  const std::size_t waiting_places_;
  std::size_t busy_ = 0;
  // Longest waiting first.
  std::list<Slot*> waiting_;

  friend class Slot;
};

// One connection's slot, given back when it is dropped.
class ConnectionSlots::Slot {
 public:
  Slot(std::shared_ptr<ConnectionSlots> table, std::function<void()> evict)
      : table_(std::move(table)), evict_(std::move(evict)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The connection waits for its next request header.
  void waiting();
  // The header has come whole: true with a busy place taken, false when all are taken (the
  // request is refused) or the connection is being closed to make room.
  bool busy();

 private:
  enum class State { Waiting, Busy, Evicted, Idle };
  std::shared_ptr<ConnectionSlots> table_;
  std::function<void()> evict_;
  std::list<Slot*>::iterator place_;
  State state_ = State::Idle;

  friend class ConnectionSlots;
};

}  // namespace quorvel::mcp
