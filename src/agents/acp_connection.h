#pragma once
// The client side of the agent client protocol: JSON-RPC 2.0 as newline-delimited JSON over an
// agent process's standard input and output. The connection owns the process (its own process
// group) and two reader threads, one for the agent's output and one for its standard error.
//
// Threads: requests and notifications may be sent from any thread; they are queued for a writer
// thread of the connection's own and never wait on the agent. Answers to our requests, and
// the agent's requests and notifications, are handled on the output reader thread in the order
// they arrive; handlers must not call close(). The end callback runs once, on that same thread,
// after every pending request has failed with "response to `{method}` never received: {cause}".
//
// What the agent writes is untrusted: a line longer than kMaxLine ends the connection, lines that
// are not JSON-RPC messages are skipped, standard-error lines are cut at kMaxErrorLine, and
// anything thrown while a message is handled ends this connection alone. The connection ends when
// the agent process exits, even while processes it started still hold its output open.
//
// An agent that takes none of its input for the write-stall limit, or leaves more than
// kMaxQueued bytes of it untaken, is ended: a line it was sent in part could never be finished,
// and what waits for it must not grow without end. The connection then ends with "the agent
// stopped reading its input". close() never waits on a write.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // What may wait to be written to the agent: room for the largest file answer twice over.
  static constexpr std::size_t kMaxQueued = std::size_t{96} << 20;
  // How long a write may go without the agent taking any of it: 30 s, or QUORVEL_AGENT_WRITE_STALL_MS.
  static std::chrono::milliseconds write_stall_limit();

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
  // Sends a notification; fails only when nothing can be sent any more.
  Result<void> notify(std::string_view method, json::Json params);
  // Ends the agent: what waits to be written dropped, input closed, SIGTERM to its group, SIGKILL
  // after the grace period, reaped, every thread joined. Runs once; later calls return at once.
  void close();
  bool ended() const { return ended_.load(); }

 private:
  struct Pending {
    std::string method;
    Done done;
  };
  struct Outgoing {
    std::string line;  // with its line feed
    // The request the line carries, failed should the line not go out.
    std::optional<std::int64_t> request_id;
  };
  AcpConnection(ChildProcess child, ClientHandlers handlers, EndCallback on_end);
  // Queues a line for the writer; false once writing has ended.
  bool send_line(std::string line, std::optional<std::int64_t> request_id = std::nullopt);
  void write_output();
  // Ends writing for good: the lines still queued are dropped and their requests failed with
  // `cause`. `stopped_reading`: the agent is ended too, and `cause` becomes the connection's error.
  void end_writes(const std::string& cause, bool stopped_reading);
  void fail_request(std::int64_t id, const std::string& cause);
  void read_output(int fd, int exited);
  void read_errors(int fd, std::function<void(const std::string&)> observer);
  void handle_line(std::string_view line);
  void answer_request(const std::string& method, const std::string& raw_id, json::Json params);
  void flush();
  void finish(std::optional<std::string> error);

  ChildProcess child_;
  ClientHandlers handlers_;
  EndCallback on_end_;
  const std::chrono::milliseconds write_stall_;
  // Non-blocking; the writer thread's alone.
  UniqueFd input_;
  // Readable once close() has begun: the writer gives up a line it waits to write.
  UniqueFd stop_writes_;
  std::mutex out_mutex_;
  std::condition_variable out_ready_;
  std::deque<Outgoing> out_;
  std::size_t out_bytes_ = 0;
  bool out_closed_ = false;
  // Why the connection ended the agent itself (it stopped reading): the connection's error then.
  std::optional<std::string> failure_;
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
  std::thread writer_thread_;
};

}  // namespace quorvel::agents
