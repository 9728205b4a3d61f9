#include "platform/page_event_queue.h"

#include "common/events.h"

namespace quorvel::platform {

namespace {

using json::Json;

const std::string* text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool PageEventQueue::push(std::string_view name, const Json& payload) {
  std::lock_guard lock(mutex_);
  const bool was_empty = items_.empty();
  const std::string* span = nullptr;
  const std::string* session = nullptr;
  if (name == event::kAgentUpdate) {
    span = text_of(payload, "span_id");
    session = text_of(payload, "session_id");
  }
  if (span && session) {
    const Json* event = payload.contains("event") ? &payload["event"] : nullptr;
    const std::string* type = event ? text_of(*event, "type") : nullptr;
    const std::string* text = event ? text_of(*event, "text") : nullptr;
    const bool chunk = type && text && (*type == "message_chunk" || *type == "thought_chunk");
    SessionKey key{*span, *session};
    auto last = last_of_session_.find(key);
    if (chunk && last != last_of_session_.end() && last->second->chunk &&
        (*last->second->chunk)["event"]["type"] == *type) {
      (*last->second->chunk)["event"]["text"].get_ref<std::string&>() += *text;
      return false;
    }
    if (chunk) {
      items_.push_back(Item{std::string(name), {}, payload});
    } else {
      items_.push_back(Item{std::string(name), json::compact(payload), std::nullopt});
    }
    last_of_session_[std::move(key)] = std::prev(items_.end());
  } else {
    items_.push_back(Item{std::string(name), json::compact(payload), std::nullopt});
    if (name != event::kAgentUpdate) others_.push_back(std::prev(items_.end()));
  }
  if (items_.size() > capacity_) drop_one();
  return was_empty;
}

void PageEventQueue::drop_one() {
  Items::iterator victim;
  if (!others_.empty()) {
    victim = others_.front();
    others_.pop_front();
  } else if (items_.size() > agent_capacity_) {
    victim = items_.begin();
    for (auto it = last_of_session_.begin(); it != last_of_session_.end(); ++it) {
      if (it->second == victim) {
        last_of_session_.erase(it);
        break;
      }
    }
  } else {
    return;
  }
  items_.erase(victim);
  ++dropped_;
}

PageEventQueue::Batch PageEventQueue::take() {
  Items items;
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    others_.clear();
    last_of_session_.clear();
    batch.dropped = std::exchange(dropped_, 0);
  }
  batch.events.reserve(items.size());
  for (auto& item : items) {
    batch.events.emplace_back(std::move(item.name), item.chunk ? json::compact(*item.chunk) : std::move(item.payload));
  }
  return batch;
}

}  // namespace quorvel::platform
