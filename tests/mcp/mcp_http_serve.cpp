// Serves the MCP HTTP endpoint over a store on a given folder, for the Node tests and the
// conformance suite: prints the bound port on its own line, then serves until standard input
// closes.
//
//   mcp_http_serve <transcripts folder> [port] [--idle-ms N] [--keep-alive-ms N]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "mcp/app_mcp_host.h"
#include "mcp/mcp_http.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_http_serve <transcripts folder> [port] [--idle-ms N] [--keep-alive-ms N]\n");
    return 2;
  }
  log::install(log::Level::Warn);
  std::uint16_t port = 0;
  McpHttpOptions options = McpHttpOptions::from_env();
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--idle-ms" && i + 1 < argc) {
      options.session_idle = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else if (arg == "--keep-alive-ms" && i + 1 < argc) {
      options.keep_alive = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else {
      port = static_cast<std::uint16_t>(std::atoi(arg.c_str()));
    }
  }
  auto host = std::make_shared<AppMcpHost>(std::make_shared<Store>(argv[1]), nullptr);
  auto server = McpHttpServer::start(host, port, options);
  if (!server) {
    std::fprintf(stderr, "mcp_http_serve: %s\n", server.error().what().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  (*server)->stop();
  return 0;
}
