// build/quorvel-bridge --token <token> --dist <frontend/dist>
//
// The real desktop start-up on the headless shell, with the built page served on 127.0.0.1 and
// its calls and events carried over a WebSocket at /bridge (docs/page-bridge.md). The first line on
// standard output is {"port":N} once it listens. Standard input takes the command harness's lines
// (docs/harness.md), so a test can also act as the backend's other parts; at its end the program
// quits.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/desktop.h"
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

  std::mutex out_mutex;
  test::LineWriter write = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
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
  auto shell = std::make_shared<platform::HeadlessShell>(std::move(*options));
  auto server = test::BridgeServer::start({shell, token, dist, write});
  if (!server) {
    std::fprintf(stderr, "quorvel-bridge: %s\n", server.error().what().c_str());
    return 2;
  }
  server_slot->store(server->get());
  write(fmt::format(R"({{"port":{}}})", (*server)->port()));

  auto session = std::make_shared<test::HarnessSession>(shell, write);
  std::thread([shell, session] {
    std::string line;
    while (std::getline(std::cin, line)) session->handle_line(line);
    session->wait_idle();
    shell->exit(0);
  }).detach();
  int status = run_desktop(shell);
  std::fflush(stdout);
  std::_Exit(status);
}
