// build/quorvel-bridge --token <token> --dist <frontend/dist> [--child-program <path>]
//
// The real desktop start-up on the headless shell, with the built page served on 127.0.0.1 and
// its calls and events carried over a WebSocket at /bridge (docs/page-bridge.md). The first line on
// standard output is {"port":N} once it listens. Standard input takes the command harness's lines
// (docs/harness.md), so a test can also act as the backend's other parts; at its end the program
// quits.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/bridge_server.h"
#include "commands/harness_protocol.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string token;
  std::string dist;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--token") == 0) token = argv[i + 1];
    if (std::strcmp(argv[i], "--dist") == 0) dist = argv[i + 1];
  }
  if (token.empty() || dist.empty()) {
    std::fprintf(stderr, "usage: quorvel-bridge --token <token> --dist <folder of the built page>\n");
    return 2;
  }

  test::LineWriter write = test::stdout_line_writer();
  auto options = test::harness_shell_options(write);
  if (!options) {
    std::fprintf(stderr, "quorvel-bridge: %s\n", options.error().what().c_str());
    return 2;
  }
  // Events reach the sockets that listen to them, and the test's log.
  auto server_slot = std::make_shared<std::atomic<test::BridgeServer*>>(nullptr);
  options->on_event = [write, server_slot](std::string_view name, const std::string& payload) {
    if (auto* server = server_slot->load()) server->broadcast(name, payload);
    write(test::event_line(name, payload));
  };
  options->on_message = [server_slot](const std::string& message) {
    if (auto* server = server_slot->load()) server->broadcast_message(message);
  };
  auto shell = std::make_shared<platform::HeadlessShell>(std::move(*options));
  auto server = test::BridgeServer::start({shell, token, dist, write});
  if (!server) {
    std::fprintf(stderr, "quorvel-bridge: %s\n", server.error().what().c_str());
    return 2;
  }
  server_slot->store(server->get());
  write(fmt::format(R"({{"port":{}}})", (*server)->port()));

  DesktopOptions desktop;
  desktop.child_program = test::child_program(argc, argv);
  test::run_desktop_with_stdin_session(shell, write, std::move(desktop));
}
