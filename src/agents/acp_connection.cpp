#include "agents/acp_connection.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "agents/acp_lines.h"
#include "agents/acp_message.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/unicode_text.h"

namespace quorvel::agents {

namespace {

using json::Json;

constexpr std::string_view kAcpConnectionLog = "quorvel_lib::agents::session";

// Writing to an agent that has gone must fail with EPIPE, not end this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

constexpr std::string_view kStoppedReading = "the agent stopped reading its input";

enum class WriteEnd { Done, Stopped, Stalled, Failed };

// Writes all of `bytes` to a non-blocking descriptor, waiting for room at most `stall` at a time,
// and no longer once `stop` is readable.
WriteEnd write_bounded(int fd, std::string_view bytes, int stop, std::chrono::milliseconds stall, int& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      return WriteEnd::Failed;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    const auto until = std::chrono::steady_clock::now() + stall;
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int ready = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        return WriteEnd::Failed;
      }
      if (fds[1].revents != 0) return WriteEnd::Stopped;
      if (ready == 0) return WriteEnd::Stalled;
      break;  // room, or an error that the next write reports
    }
  }
  return WriteEnd::Done;
}

std::string too_long_text(std::size_t max) { return fmt::format("the agent sent a line longer than {} MiB", max >> 20); }

// Reads lines from `fd` until its end, until `wake` is signalled, or, with `exited` a process
// descriptor, until that process has ended and what it wrote has been read (processes it left
// behind may hold the pipe open for ever). `idle` runs each time all that was read has been handed
// on. Answers the failure's text, or nothing at a clean end.
template <typename OnLine, typename OnIdle>
std::optional<std::string> read_lines(int fd, int wake, int exited, LineSplitter& lines, OnLine on_line,
                                      OnIdle on_idle) {
  char chunk[65536];
  bool draining = false;
  // Once the process has ended: what was in the pipe then. A process it left behind may go on
  // writing; that is not read.
  std::size_t left = 0;
  while (true) {
    if (!draining) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}, {exited, POLLIN, 0}};
      int ready = ::poll(fds, exited >= 0 ? 3 : 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_error_text(errno);
      }
      // Closed on purpose: the rest does not matter, and a process that floods the pipe must not
      // keep the reader.
      if (fds[1].revents != 0) break;
      if (exited >= 0 && fds[2].revents != 0) {
        // Its last lines are in the pipe already: read them without waiting for the pipe's end.
        draining = true;
        int pending = 0;
        int flags = ::fcntl(fd, F_GETFL);
        if (::ioctl(fd, FIONREAD, &pending) < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) break;
        left = static_cast<std::size_t>(pending);
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    if (draining && left == 0) break;
    ssize_t n = ::read(fd, chunk, draining ? std::min(left, sizeof chunk) : sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && draining) break;
      if (errno == EAGAIN) continue;
      return os_error_text(errno);
    }
    if (n == 0) break;
    if (draining) left -= static_cast<std::size_t>(n);
    if (!lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)), on_line)) {
      return too_long_text(AcpConnection::kMaxLine);
    }
    on_idle();
  }
  lines.finish(on_line);
  return std::nullopt;
}

}  // namespace

std::string acp_error_text(const RpcError& error) {
  if (error.data) {
    if (error.data->is_object()) {
      auto it = error.data->find("data");
      if (it != error.data->end() && it->is_string()) return it->get<std::string>();
    } else if (error.data->is_string()) {
      return error.data->get<std::string>();
    }
  }
  return error.message;
}

std::string displayed_error(const RpcError& error) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) text += ": " + error.data->dump(2);
  return text;
}

RpcError internal_error(std::string_view text) { return RpcError{-32603, "Internal error", Json(text), false}; }

namespace {

RpcError never_received(std::string_view method, std::string_view cause) {
  RpcError e = internal_error(fmt::format("response to `{}` never received: {}", method, cause));
  e.connection_lost = true;
  return e;
}

}  // namespace

std::chrono::milliseconds AcpConnection::write_stall_limit() {
  auto ms = env_whole_number("QUORVEL_AGENT_WRITE_STALL_MS", 3'600'000, kAcpConnectionLog);
  return std::chrono::milliseconds(ms.value_or(30'000));
}

AcpConnection::AcpConnection(ChildProcess child, ClientHandlers handlers, EndCallback on_end)
    : child_(std::move(child)),
      handlers_(std::move(handlers)),
      on_end_(std::move(on_end)),
      write_stall_(write_stall_limit()) {}

Result<std::unique_ptr<AcpConnection>> AcpConnection::start(const AgentLaunch& launch, ClientHandlers handlers,
                                                            EndCallback on_end) {
  ignore_sigpipe();
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stderr = true;
  options.search_path = true;
  options.env = launch.env;
  TRY(auto child, ChildProcess::spawn(launch.command, launch.args, options));
  std::unique_ptr<AcpConnection> conn(new AcpConnection(std::move(child), std::move(handlers), std::move(on_end)));
  conn->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  conn->stop_writes_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!conn->wake_.valid() || !conn->stop_writes_.valid()) return fail_errno(errno);
  // Tells the reader when the agent itself has ended. Without it (an old kernel) the reader waits
  // for the pipe's end, as it would anyway for a well-behaved agent.
  conn->exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, conn->child_.pid(), 0)));
  conn->input_.reset(conn->child_.take_stdin());
  // The writer must be able to give a line up: it never waits inside write().
  if (int flags = ::fcntl(conn->input_.get(), F_GETFL);
      flags < 0 || ::fcntl(conn->input_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail_errno(errno);
  }
  int out = conn->child_.take_stdout();
  int err = conn->child_.take_stderr();
  auto* self = conn.get();
  self->output_thread_ = std::thread([self, out] {
    pthread_setname_np(pthread_self(), "agent-out");
    self->read_output(out, self->exited_.get());
  });
  self->error_thread_ = std::thread([self, err, observer = launch.stderr_observer] {
    pthread_setname_np(pthread_self(), "agent-err");
    self->read_errors(err, observer);
  });
  self->writer_thread_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "agent-in");
    self->write_output();
  });
  return conn;
}

AcpConnection::~AcpConnection() { close(); }

bool AcpConnection::send_line(std::string line, std::optional<std::int64_t> request_id) {
  line += '\n';
  {
    std::lock_guard lock(out_mutex_);
    if (out_closed_) return false;
    if (out_bytes_ + line.size() <= kMaxQueued) {
      out_bytes_ += line.size();
      out_.push_back(Outgoing{std::move(line), request_id});
      out_ready_.notify_one();
      return true;
    }
  }
  end_writes(std::string(kStoppedReading), true);
  return false;
}

void AcpConnection::fail_request(std::int64_t id, const std::string& cause) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      taken = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (taken) taken->done(std::unexpected(never_received(taken->method, cause)));
}

void AcpConnection::end_writes(const std::string& cause, bool stopped_reading) {
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(out_mutex_);
    // Once close() has begun the group is about to be reaped: no signal may follow.
    if (out_closed_) return;
    out_closed_ = true;
    dropped.swap(out_);
    out_bytes_ = 0;
    if (stopped_reading) {
      failure_ = cause;
      log::warn(kAcpConnectionLog, "{}; ending it", cause);
      // The output reader then sees the agent end and ends the connection with this cause.
      (void)::kill(-child_.pid(), SIGKILL);
    }
  }
  out_ready_.notify_all();
  std::uint64_t one = 1;
  (void)::write(stop_writes_.get(), &one, sizeof one);
  for (const auto& o : dropped) {
    if (o.request_id) fail_request(*o.request_id, cause);
  }
}

void AcpConnection::write_output() {
  while (true) {
    Outgoing next;
    {
      std::unique_lock lock(out_mutex_);
      out_ready_.wait(lock, [this] { return out_closed_ || !out_.empty(); });
      if (out_closed_) break;
      next = std::move(out_.front());
      out_.pop_front();
      out_bytes_ -= next.line.size();
    }
    int error = 0;
    const WriteEnd end = write_bounded(input_.get(), next.line, stop_writes_.get(), write_stall_, error);
    if (end == WriteEnd::Done) continue;
    // A line sent in part cannot be finished: nothing more goes to this agent.
    const std::string cause = end == WriteEnd::Failed ? os_error_text(error) : std::string(kStoppedReading);
    if (end != WriteEnd::Stopped) end_writes(cause, end == WriteEnd::Stalled);
    if (next.request_id) fail_request(*next.request_id, cause);
    break;
  }
  // The agent sees the end of its input.
  input_.reset();
}

void AcpConnection::request(std::string method, Json params, Done done) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(pending_mutex_);
    if (ended_) {
      // Checked under the same lock finish() empties the table with, so no request is stranded.
      done(std::unexpected(never_received(method, "the connection closed")));
      return;
    }
    id = next_id_++;
    pending_[id] = Pending{method, done};
  }
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!send_line(json::compact(message), id)) fail_request(id, "the connection closed");
}

Result<void> AcpConnection::notify(std::string_view method, Json params) {
  if (!send_line(json::compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}))) {
    return fail("the connection closed");
  }
  return {};
}

void AcpConnection::flush() {
  if (handlers_.flush) handlers_.flush();
}

void AcpConnection::answer_request(const std::string& method, const std::string& raw_id, Json params) {
  flush();
  RpcResult answer = handlers_.request ? handlers_.request(method, params)
                                       : RpcResult(std::unexpected(RpcError{-32601, "Method not found", std::nullopt, false}));
  // The agent's id goes back exactly as it came: 0, a string, a number no integer type holds.
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},)", raw_id);
  if (answer) {
    reply += R"("result":)" + json::compact(*answer);
  } else {
    Json error{{"code", answer.error().code}, {"message", answer.error().message}};
    if (answer.error().data) error["data"] = std::move(*answer.error().data);
    reply += R"("error":)" + json::compact(error);
  }
  reply += '}';
  // Nothing more reaches an agent whose connection is ending; that end is reported once, by itself.
  if (!send_line(std::move(reply))) log::debug(kAcpConnectionLog, "the agent's {} went unanswered", method);
}

void AcpConnection::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (handlers_.text_chunk) {
    if (auto chunk = read_text_chunk(line)) {
      handlers_.text_chunk(chunk->thought, std::move(chunk->text));
      return;
    }
  }
  auto parsed = parse_acp_message(line);
  if (!parsed) {
    log::warn(kAcpConnectionLog, "agent wrote a line that is not a JSON-RPC message ({} bytes: {})", line.size(),
              parsed.error().message());
    return;
  }
  Json& msg = parsed->body;
  const AcpField fields(msg);
  if (auto method = fields["method"].text()) {
    std::string name(*method);
    Json params = nullptr;
    if (auto it = msg.find("params"); it != msg.end()) params = std::move(*it);
    if (parsed->raw_id.empty()) {
      if (handlers_.notification) handlers_.notification(name, params);
    } else {
      answer_request(name, parsed->raw_id, std::move(params));
    }
    return;
  }
  // An answer to one of ours, whose ids are integers; any other id names nothing we sent.
  auto id = fields["id"].integer();
  if (!id) return;
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  flush();
  if (auto error = fields["error"]; error.is_object()) {
    RpcError e;
    e.code = static_cast<int>(std::clamp<std::int64_t>(error["code"].integer().value_or(-32603), INT32_MIN, INT32_MAX));
    e.message = std::string(error["message"].text().value_or(""));
    if (auto it = msg["error"].find("data"); it != msg["error"].end()) e.data = std::move(*it);
    taken->done(std::unexpected(std::move(e)));
  } else if (auto it = msg.find("result"); it != msg.end()) {
    taken->done(std::move(*it));
  } else {
    taken->done(Json(nullptr));
  }
}

void AcpConnection::read_output(int fd, int exited) {
  UniqueFd owned(fd);
  std::optional<std::string> error;
  try {
    LineSplitter lines(kMaxLine, false);
    error = read_lines(fd, wake_.get(), exited, lines, [this](std::string_view line) { handle_line(line); },
                       [this] { flush(); });
    flush();
  } catch (const std::exception& e) {
    // A fault of ours in reading this agent's messages ends its connection, nothing else.
    error = fmt::format("the agent's messages could not be handled: {}", e.what());
    log::error(kAcpConnectionLog, "{}", *error);
  }
  {
    std::lock_guard lock(out_mutex_);
    if (failure_) error = failure_;
  }
  finish(std::move(error));
}

void AcpConnection::read_errors(int fd, std::function<void(const std::string&)> observer) {
  UniqueFd owned(fd);
  try {
    LineSplitter lines(kMaxErrorLine, true);
    read_lines(fd, wake_.get(), -1, lines, [&](std::string_view line) {
      if (observer) observer(std::string(line));
    }, [] {});
  } catch (const std::exception& e) {
    log::error(kAcpConnectionLog, "the agent's standard error could not be read: {}", e.what());
  }
  {
    std::lock_guard lock(errors_mutex_);
    errors_done_ = true;
  }
  errors_ended_.notify_all();
}

void AcpConnection::finish(std::optional<std::string> error) {
  {
    // The agent's last standard-error lines explain its end: let them arrive first, but never
    // wait long for a pipe that a stray process may still hold.
    std::unique_lock lock(errors_mutex_);
    errors_ended_.wait_for(lock, std::chrono::milliseconds(500), [this] { return errors_done_; });
  }
  std::map<std::int64_t, Pending> stranded;
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = true;
    stranded.swap(pending_);
  }
  std::string cause = error ? *error : std::string("the connection closed");
  for (auto& [id, p] : stranded) {
    p.done(std::unexpected(never_received(p.method, cause)));
  }
  if (on_end_) on_end_(std::move(error));
}

void AcpConnection::close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(out_mutex_);
      out_closed_ = true;
      out_.clear();
      out_bytes_ = 0;
    }
    out_ready_.notify_all();
    // A line waiting for an agent that does not read is given up at once.
    std::uint64_t one = 1;
    (void)::write(stop_writes_.get(), &one, sizeof one);
    if (writer_thread_.joinable()) writer_thread_.join();
    if (auto ended = child_.terminate(kTerminateGrace); !ended) {
      log::warn(kAcpConnectionLog, "could not end the agent process: {}", ended.error().message());
    }
    // The group is gone; a stray process outside it that still holds a pipe cannot keep the
    // readers waiting.
    (void)::write(wake_.get(), &one, sizeof one);
    if (output_thread_.joinable()) output_thread_.join();
    if (error_thread_.joinable()) error_thread_.join();
  });
}

}  // namespace quorvel::agents
