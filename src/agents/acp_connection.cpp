#include "agents/acp_connection.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"

namespace quorvel::agents {

namespace {

using json::Json;

constexpr std::string_view kTarget = "quorvel_lib::agents::session";

// Writing to an agent that has gone must fail with EPIPE, not end this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

// Reads lines from `fd` until end of input or until `wake` is signalled; lines of any length.
// Answers the read error's text, or nothing at a clean end.
template <typename OnLine>
std::optional<std::string> read_lines(int fd, int wake, OnLine on_line) {
  std::string buffer;
  char chunk[65536];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (fds[1].revents != 0 && fds[0].revents == 0) {
      // Closed on purpose; what the process wrote before it ended is still taken.
      if (!buffer.empty()) on_line(std::string_view(buffer));
      return std::nullopt;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error_text(errno);
    }
    if (n == 0) break;
    std::size_t scan_from = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = buffer.find('\n', scan_from); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) on_line(std::string_view(buffer));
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

AcpConnection::AcpConnection(ChildProcess child, ClientHandlers handlers, EndCallback on_end)
    : child_(std::move(child)), handlers_(std::move(handlers)), on_end_(std::move(on_end)) {}

Result<std::unique_ptr<AcpConnection>> AcpConnection::start(const AgentLaunch& launch, ClientHandlers handlers,
                                                            EndCallback on_end) {
  ignore_sigpipe();
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stderr = true;
  options.search_path = true;
  options.env = launch.env;
  TRY(auto child, ChildProcess::spawn(launch.command, launch.args, options));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail_errno(errno);
  std::unique_ptr<AcpConnection> conn(new AcpConnection(std::move(child), std::move(handlers), std::move(on_end)));
  conn->wake_.reset(wake);
  conn->input_.reset(conn->child_.take_stdin());
  int out = conn->child_.take_stdout();
  int err = conn->child_.take_stderr();
  auto* self = conn.get();
  self->output_thread_ = std::thread([self, out] {
    pthread_setname_np(pthread_self(), "agent-out");
    self->read_output(out);
  });
  self->error_thread_ = std::thread([self, err, observer = launch.stderr_observer] {
    pthread_setname_np(pthread_self(), "agent-err");
    self->read_errors(err, observer);
  });
  return conn;
}

AcpConnection::~AcpConnection() { close(); }

Result<void> AcpConnection::write_message(const Json& message) {
  std::string line = json::compact(message);
  line += '\n';
  std::lock_guard lock(write_mutex_);
  if (!input_.valid()) return fail("the agent's input is closed");
  return write_all(input_.get(), line);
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
  if (auto written = write_message(message); !written) {
    std::optional<Pending> taken;
    {
      std::lock_guard lock(pending_mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        taken = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (taken) {
      taken->done(std::unexpected(never_received(method, written.error().message())));
    }
  }
}

Result<void> AcpConnection::notify(std::string_view method, Json params) {
  return write_message(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void AcpConnection::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    log::warn(kTarget, "agent wrote a line that is not a JSON-RPC message ({} bytes)", line.size());
    return;
  }
  auto method = msg.find("method");
  auto id = msg.find("id");
  if (method != msg.end() && method->is_string()) {
    const std::string name = method->get<std::string>();
    Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
    if (id == msg.end()) {
      if (handlers_.notification) handlers_.notification(name, params);
      return;
    }
    RpcResult answer = handlers_.request ? handlers_.request(name, params)
                                         : RpcResult(std::unexpected(RpcError{-32601, "Method not found", std::nullopt, false}));
    // The agent's id goes back exactly as it came: 0, a string, any JSON value.
    Json reply{{"jsonrpc", "2.0"}, {"id", *id}};
    if (answer) {
      reply["result"] = std::move(*answer);
    } else {
      Json error{{"code", answer.error().code}, {"message", answer.error().message}};
      if (answer.error().data) error["data"] = *answer.error().data;
      reply["error"] = std::move(error);
    }
    if (auto written = write_message(reply); !written) {
      log::warn(kTarget, "could not answer the agent's {}: {}", name, written.error().message());
    }
    return;
  }
  if (id == msg.end() || !id->is_number_integer()) return;
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end()) return;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  if (auto error = msg.find("error"); error != msg.end() && error->is_object()) {
    RpcError e;
    e.code = error->value("code", -32603);
    auto m = error->find("message");
    e.message = m != error->end() && m->is_string() ? m->get<std::string>() : std::string();
    if (auto d = error->find("data"); d != error->end()) e.data = *d;
    taken->done(std::unexpected(std::move(e)));
  } else {
    taken->done(msg.contains("result") ? msg["result"] : Json(nullptr));
  }
}

void AcpConnection::read_output(int fd) {
  UniqueFd owned(fd);
  auto error = read_lines(fd, wake_.get(), [this](std::string_view line) { handle_line(line); });
  finish(std::move(error));
}

void AcpConnection::read_errors(int fd, std::function<void(const std::string&)> observer) {
  UniqueFd owned(fd);
  read_lines(fd, wake_.get(), [&](std::string_view line) {
    if (observer) observer(std::string(line));
  });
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
      std::lock_guard lock(write_mutex_);
      input_.reset();
    }
    if (auto ended = child_.terminate(kTerminateGrace); !ended) {
      log::warn(kTarget, "could not end the agent process: {}", ended.error().message());
    }
    // The group is gone; a stray process outside it that still holds a pipe cannot keep the
    // readers waiting.
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    if (output_thread_.joinable()) output_thread_.join();
    if (error_thread_.joinable()) error_thread_.join();
  });
}

}  // namespace quorvel::agents
