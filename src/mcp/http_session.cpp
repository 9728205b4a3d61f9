#include "mcp/http_session.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "common/log.h"

namespace quorvel::mcp {

namespace {
constexpr std::string_view kHttpSessionLog = "quorvel_lib::mcp";
}  // namespace

void StreamControl::end() {
  ended = true;
  boost::asio::post(executor, [this, keep = keep_alive.lock()] {
    if (keep) timer.cancel();
  });
}

void HttpSession::touch() {
  std::lock_guard lock(mutex);
  last_active = SessionClock::now();
}

bool HttpSession::idle_locked() const {
  if (in_flight > 0) return false;
  return std::none_of(streams.begin(), streams.end(), [](const auto& w) { return !w.expired(); });
}

void HttpSession::close() {
  std::vector<std::shared_ptr<StreamControl>> open;
  {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& weak : streams) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    streams.clear();
    pending_posts.clear();
  }
  for (auto& s : open) s->end();
}

InFlight::InFlight(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {
  std::lock_guard lock(session_->mutex);
  ++session_->in_flight;
  session_->last_active = SessionClock::now();
}

InFlight::~InFlight() {
  std::lock_guard lock(session_->mutex);
  --session_->in_flight;
  session_->last_active = SessionClock::now();
}

std::shared_ptr<HttpSession> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionTable::reserve() {
  std::shared_ptr<HttpSession> evicted;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (sessions_.size() + reserved_ >= max_sessions_) {
      auto oldest = sessions_.end();
      SessionClock::time_point oldest_at = SessionClock::time_point::max();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        std::lock_guard session_lock(it->second->mutex);
        if (it->second->idle_locked() && it->second->last_active < oldest_at) {
          oldest = it;
          oldest_at = it->second->last_active;
        }
      }
      if (oldest == sessions_.end()) return false;
      evicted = std::move(oldest->second);
      sessions_.erase(oldest);
    }
    ++reserved_;
  }
  if (evicted) {
    log::debug(kHttpSessionLog, "MCP session {} closed to make room for a new one", evicted->id);
    evicted->close();
  }
  return true;
}

void SessionTable::settle(std::shared_ptr<HttpSession> session) {
  {
    std::lock_guard lock(mutex_);
    --reserved_;
    if (session && !closed_) {
      sessions_.emplace(session->id, std::move(session));
      return;
    }
  }
  if (session) session->close();
}

std::shared_ptr<HttpSession> SessionTable::remove(const std::string& id) {
  std::shared_ptr<HttpSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->close();
  return session;
}

void SessionTable::sweep() {
  const auto now = SessionClock::now();
  std::vector<std::shared_ptr<HttpSession>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      bool idle;
      {
        std::lock_guard session_lock(it->second->mutex);
        idle = it->second->idle_locked() && now - it->second->last_active >= idle_limit_;
      }
      if (idle) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) {
    log::debug(kHttpSessionLog, "MCP session {} expired", s->id);
    s->close();
  }
}

void SessionTable::close_all() {
  std::map<std::string, std::shared_ptr<HttpSession>> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->close();
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace quorvel::mcp
