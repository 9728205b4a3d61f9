// The MCP stdio loop over a small transcripts folder: whatever the client sends, every line the
// server writes is one JSON-RPC message.
#include <sys/mman.h>
#include <unistd.h>

#include "common/json.h"
#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "mcp/app_mcp_host.h"
#include "mcp/mcp_stdio.h"
#include "store/day_file.h"
#include "store/store.h"

using namespace quorvel;

namespace {

int memory_file(std::string_view bytes) {
  int fd = ::memfd_create("mcp-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

std::string contents(int fd) {
  std::string out;
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

QUORVEL_FUZZ_TARGET(mcp_stdio) {
  static const std::shared_ptr<McpHost> host =
      std::make_shared<AppMcpHost>(std::make_shared<Store>(fuzz::fixture_transcripts()), nullptr);
  const int in = memory_file(fuzz::as_text(data, size));
  const int out = memory_file("");
  (void)mcp_stdio_task(host, in, out);
  const std::string written = contents(out);
  ::close(in);
  ::close(out);
  FUZZ_CHECK(written.empty() || written.back() == '\n');
  for (auto line : day_line_contents(written)) {
    if (line.empty()) continue;
    auto message = json::parse_strict(line);
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(message->is_object() && message->value("jsonrpc", "") == "2.0");
  }
  return 0;
}
