#pragma once
// The sessions of the HTTP transport: each client's protocol session with its open event streams
// and the answers it has not received yet, and the table that holds them.
//
// The table is bounded. When it is full, a new session takes the place of the session that has
// been idle longest (no request in flight, no open stream); only when every session is busy is it
// refused. A client that goes away without DELETE therefore never locks others out. Sessions
// idle past the limit are dropped by sweep(). Safe to use from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mcp/mcp_host.h"
#include "mcp/mcp_session.h"

namespace quorvel::mcp {

using SessionClock = std::chrono::steady_clock;

// One open event stream, which the session can end from any thread (on DELETE, eviction, expiry
// or stop).
struct StreamControl {
  explicit StreamControl(const boost::asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  void end();

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;
  std::atomic<bool> ended{false};
  std::weak_ptr<StreamControl> keep_alive;
};

// A POST stream whose answer was not (yet) delivered, for a client that resumes it.
struct PendingPost {
  std::optional<std::string> undelivered;
};

struct HttpSession {
  HttpSession(std::string session_id, std::shared_ptr<McpHost> host)
      : id(std::move(session_id)), protocol(std::move(host)) {}

  void touch();
  // No request in flight and no open stream.
  bool idle_locked() const;
  // Ends the session's streams and forgets what it held; later requests find it closed.
  void close();

  const std::string id;
  McpSession protocol;
  std::mutex mutex;
  SessionClock::time_point last_active = SessionClock::now();
  std::size_t in_flight = 0;
  bool closed = false;
  std::weak_ptr<StreamControl> standalone;
  std::uint64_t standalone_no = 0;
  std::uint64_t next_stream = 1;
  std::vector<std::weak_ptr<StreamControl>> streams;
  std::map<std::uint64_t, PendingPost> pending_posts;
};

// Marks a request of the session in flight while it lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<HttpSession> session);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<HttpSession> session_;
};

class SessionTable {
 public:
  SessionTable(std::size_t max_sessions, std::chrono::milliseconds idle_limit)
      : max_sessions_(max_sessions), idle_limit_(idle_limit) {}

  std::shared_ptr<HttpSession> find(const std::string& id);
  // Holds a place for a session being initialised, closing the longest idle session when the
  // table is full; false when every session is busy.
  bool reserve();
  // Gives the reserved place to the session, or back when it is null (its initialize failed).
  void settle(std::shared_ptr<HttpSession> session);
  // Takes the session out and closes it; nullptr when there is none of that id.
  std::shared_ptr<HttpSession> remove(const std::string& id);
  // Closes the sessions idle for longer than the limit.
  void sweep();
  // Closes every session; none is taken afterwards.
  void close_all();
  std::size_t size() const;

 private:
  const std::size_t max_sessions_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HttpSession>> sessions_;
  std::size_t reserved_ = 0;
  bool closed_ = false;
};

}  // namespace quorvel::mcp
