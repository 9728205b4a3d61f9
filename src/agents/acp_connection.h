#pragma once
// The client side of the agent client protocol: JSON-RPC 2.0 as newline-delimited JSON over an
// agent process's standard input and output. The connection owns the process (its own process
// group) and two reader threads, one for the agent's output and one for its standard error.
//
// Threads: requests and notifications may be sent from any thread. Answers to our requests, and
// the agent's requests and notifications, are handled on the output reader thread in the order
// they arrive; handlers must not call close(). The end callback runs once, on that same thread,
// after every pending request has failed with "response to `{method}` never received: {cause}".
//
// What the agent writes is untrusted: a line longer than kMaxLine ends the connection, lines that
// are not JSON-RPC messages are skipped, standard-error lines are cut at kMaxErrorLine, and
// anything thrown while a message is handled ends this connection alone. The connection ends when
// the agent process exits, even while processes it started still hold its output open.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agents/defs.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvel::agents {

struct RpcError {
  int code = -32603;
  std::string message = "Internal error";
  std::optional<json::Json> data;
  // Made here for a request whose answer can no longer come: the connection ended.
  bool connection_lost = false;
};
using RpcResult = std::expected<json::Json, RpcError>;

// One line out of a protocol error: a string "data" member of an object in its data, else a
// string data, else the message.
std::string acp_error_text(const RpcError& error);
// The error as a turn shows it: the message (its code when empty), then ": " and the data as
// indented JSON when there is data.
std::string displayed_error(const RpcError& error);
// The JSON-RPC error answered for a failed file operation.
RpcError internal_error(std::string_view text);

struct ClientHandlers {
  // Requests from the agent; the answer goes back with the agent's id as it was sent.
  std::function<RpcResult(const std::string& method, const json::Json& params)> request;
  std::function<void(const std::string& method, const json::Json& params)> notification;
  // A `session/update` notification that carries only a chunk of the agent's answer (or, with
  // `thought`, its thoughts) as text, read without building the message. Unset, such notifications
  // go to `notification` like every other.
  std::function<void(bool thought, std::string text)> text_chunk;
  // Runs before a request or an answer is handled and whenever the reader has handed on all it
  // read and is about to wait: notifications held back to be sent together go out now.
  std::function<void()> flush;
};

class AcpConnection {
 public:
  using Done = std::function<void(RpcResult)>;
  // Nothing for a clean end (the agent closed its output), else the failure's text.
  using EndCallback = std::function<void(std::optional<std::string>)>;

  // How long an agent gets to exit after SIGTERM before the group is killed.
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};
  // The longest protocol line taken; a longer one ends the connection.
  static constexpr std::size_t kMaxLine = std::size_t{64} << 20;
  // Standard-error lines are kept up to this many bytes.
  static constexpr std::size_t kMaxErrorLine = 4096;

  // Starts the agent process from the launch and the reader threads. Fails with the system's
  // text when the program cannot be started.
  static Result<std::unique_ptr<AcpConnection>> start(const AgentLaunch& launch, ClientHandlers handlers,
                                                      EndCallback on_end);
  ~AcpConnection();
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;

  // Sends a request; `done` runs once with the answer, on the reader thread (or here, at once,
  // when the connection has already ended or the write fails).
  void request(std::string method, json::Json params, Done done);
  // Sends a notification.
  Result<void> notify(std::string_view method, json::Json params);
  // Ends the agent: input closed, SIGTERM to its group, SIGKILL after the grace period, reaped,
  // reader threads joined. Runs once; later calls return at once.
  void close();
  bool ended() const { return ended_.load(); }

 private:
  struct Pending {
    std::string method;
    Done done;
  };
  AcpConnection(ChildProcess child, ClientHandlers handlers, EndCallback on_end);
  Result<void> write_line(std::string line);
  Result<void> write_message(const json::Json& message);
  void read_output(int fd, int exited);
  void read_errors(int fd, std::function<void(const std::string&)> observer);
  void handle_line(std::string_view line);
  void answer_request(const std::string& method, const std::string& raw_id, json::Json params);
  void flush();
  void finish(std::optional<std::string> error);

  ChildProcess child_;
  ClientHandlers handlers_;
  EndCallback on_end_;
  std::mutex write_mutex_;
  UniqueFd input_;
  // Wakes both readers when the connection is closed.
  UniqueFd wake_;
  // Readable once the agent process has ended (a pidfd); may be invalid.
  UniqueFd exited_;
  std::mutex pending_mutex_;
  std::map<std::int64_t, Pending> pending_;
  std::int64_t next_id_ = 0;
  std::atomic<bool> ended_{false};
  std::once_flag closed_;
  std::mutex errors_mutex_;
  std::condition_variable errors_ended_;
  bool errors_done_ = false;
  std::thread output_thread_;
  std::thread error_thread_;
};

}  // namespace quorvel::agents
