#pragma once
// The streamable HTTP transport of MCP at /mcp on 127.0.0.1. Each client session gets its own
// protocol session; all share one host. Requests run on a small pool of worker threads, so that
// open event streams and slow store reads never hold the I/O threads. Only processes of the user
// this program runs as are served (http_guard.h); sessions are kept as http_session.h says.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_host.h"

namespace quorvel {

class McpUsageSink;

struct McpHttpOptions {
  std::size_t io_threads = 2;
  std::size_t worker_threads = 4;
  // What one client can make the server hold.
  std::size_t max_body_bytes = mcp::kMaxMessageBytes;
  std::size_t max_sessions = 64;
  std::size_t max_streams = 128;
  // Connections with a request in progress (an open event stream among them), and connections
  // waiting for a request header, of which the one waiting longest is closed for a new one.
  std::size_t max_connections = 256;
  std::size_t max_waiting_connections = 512;
  // A session with no request and no open stream for this long is dropped.
  std::chrono::milliseconds session_idle{std::chrono::minutes(30)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  // The reconnect delay announced on event streams.
  std::chrono::milliseconds retry{std::chrono::seconds(3)};
  // For a request to arrive whole, counted from when the connection is ready for it: an idle
  // keep-alive connection and a sender that stalls halfway both give their slot back after it.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
  // For a write to be taken by the client.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};

  // The defaults, with QUORVEL_MCP_SESSION_IDLE_MS and QUORVEL_MCP_KEEPALIVE_MS applied.
  static McpHttpOptions from_env();
};

class McpHttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and serves on threads of its own until stopped.
  static Result<std::unique_ptr<McpHttpServer>> start(std::shared_ptr<McpHost> host, std::uint16_t port,
                                                      McpHttpOptions options = McpHttpOptions::from_env());
  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  std::uint16_t port() const;
  std::size_t session_count() const;
  std::size_t open_streams() const;
  // Connections with a request in progress, open streams among them; a connection gives its place
  // back a moment after its client has read the last answer.
  std::size_t busy_connections() const;
  // Ends every stream and session and joins the threads; the port is free afterwards.
  void stop();

  struct Impl;

 private:
  explicit McpHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "http://127.0.0.1:{port}/mcp"
std::string mcp_url(std::uint16_t port);

// The desktop application's HTTP endpoint, started once at setup: logs where it listens, or the
// warning "MCP server failed on port {}: {}" and nothing more (no retry, no other port); `failure`,
// when given, gets the reason. Keep the server for as long as the endpoint should serve.
std::unique_ptr<McpHttpServer> mcp_http_server(std::shared_ptr<McpHost> host, std::uint16_t port,
                                               std::string* failure = nullptr);
// The same over the application's store, with usage recorded through `usage` (may be null).
std::unique_ptr<McpHttpServer> mcp_http_server(std::shared_ptr<Store> store, std::shared_ptr<McpUsageSink> usage,
                                               std::uint16_t port, std::string* failure = nullptr);

}  // namespace quorvel
