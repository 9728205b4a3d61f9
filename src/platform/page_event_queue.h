#pragma once
// Events on their way to the page, waiting for the UI thread to take them.
//
// The queue is bounded. Past its capacity the oldest event is dropped and counted, but an agent's
// events are the last to go: they make the history of a session on the page, which must match its
// log. They are dropped only past a far larger bound, and a flood of an agent's streamed text
// hardly takes room: a chunk of a session's answer (or thoughts) joins the chunk of that session
// and kind queued last when no other event of that session came after it. The page joins chunks in
// a row anyway, so it shows the same text in fewer pieces.
//
// Threads: any; one lock.

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quorvel::platform {

class PageEventQueue {
 public:
  // `capacity` for events in all; agents' events alone may fill `agent_capacity`.
  PageEventQueue(std::size_t capacity, std::size_t agent_capacity)
      : capacity_(capacity), agent_capacity_(agent_capacity) {}

  // Queues an event; true when the queue was empty before, so the taker must be called.
  bool push(std::string_view name, const json::Json& payload);

  struct Batch {
    // Event names with their serialised payloads, in order.
    std::vector<std::pair<std::string, std::string>> events;
    // Events dropped since the last batch.
    std::size_t dropped = 0;
  };
  Batch take();

 private:
  struct Item {
    std::string name;
    std::string payload;
    // A chunk that may still grow, kept unserialised until it is taken.
    std::optional<json::Json> chunk;
  };
  using Items = std::list<Item>;
  using SessionKey = std::pair<std::string, std::string>;

  void drop_one();

  const std::size_t capacity_;
  const std::size_t agent_capacity_;
  std::mutex mutex_;
  Items items_;
  // The queued events that are not an agent's, oldest first: the first to drop.
  std::deque<Items::iterator> others_;
  // Each session's last queued event.
  std::map<SessionKey, Items::iterator> last_of_session_;
  std::size_t dropped_ = 0;
};

}  // namespace quorvel::platform
