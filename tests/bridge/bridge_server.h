#pragma once
// The loopback server of build/quorvel-bridge: the built page over HTTP, and the page's bridge
// messages (docs/page-bridge.md) over a WebSocket at /bridge that requires the token given on the
// command line and the server's own origin.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/headless_shell.h"

namespace quorvel::test {

// True when both texts are equal, comparing every byte whatever the first difference.
bool same_token(std::string_view given, std::string_view expected);
// 16 to 128 characters of A-Z a-z 0-9 '-' '_', as the page accepts in its address.
bool valid_token(std::string_view token);

class BridgeServer {
 public:
  struct Options {
    std::shared_ptr<platform::HeadlessShell> shell;
    std::string token;
    std::filesystem::path dist;
    // A line for the test that runs the bridge: what the page called and listened to.
    std::function<void(const std::string&)> trace;
  };

  // Listens on 127.0.0.1 at a port the system picks and serves on a thread of its own.
  static Result<std::unique_ptr<BridgeServer>> start(Options options);
  ~BridgeServer();

  std::uint16_t port() const;
  // An event for every connection that listens to it.
  void broadcast(std::string_view name, const std::string& payload);
  // A whole message (a progress channel's) for every connection: the page ignores channels it
  // does not hold.
  void broadcast_message(const std::string& message);

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::test
