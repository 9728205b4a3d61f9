#include "mcp/mcp_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "mcp/mcp_session.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel_lib::mcp";

// Reads newline-separated lines from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (and a carriage return before it); nothing at the end of
  // the input, which a last unterminated line still precedes.
  Result<std::optional<std::string>> next() {
    for (;;) {
      auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (n == 0) eof_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<void> mcp_stdio_task(std::shared_ptr<McpHost> host, int in_fd, int out_fd) {
  mcp::McpSession session(std::move(host));
  LineReader reader(in_fd);
  auto send = [out_fd](const std::string& message) { return write_all(out_fd, message + "\n"); };

  for (;;) {
    auto line = reader.next();
    if (!line || !*line) {
      // Before initialize the client never really connected: that is the mode's failure.
      if (!session.initialized()) {
        if (!line) return fail(line.error().context("reading standard input"));
        return fail("standard input closed before the initialize request");
      }
      return {};
    }
    if ((*line)->find_first_not_of(" \t") == std::string::npos) continue;

    auto message = mcp::parse_message(**line);
    std::optional<std::string> reply;
    if (!message) {
      reply = mcp::error_text(message.error().id, message.error().error);
    } else if (message->kind == mcp::MessageKind::Request) {
      // Until initialize, only ping and initialize itself are served.
      if (session.initialized() || message->method == "initialize" || message->method == "ping") {
        reply = session.answer(*message);
      } else {
        reply = mcp::error_text(message->id,
                                {mcp::kInvalidRequest, "Invalid request: the session is not initialized"});
      }
    } else {
      log::debug(kTarget, "{} {}", message->kind == mcp::MessageKind::Notification ? "notification" : "response",
                 message->method);
    }
    if (!reply) continue;
    if (auto sent = send(*reply); !sent) {
      if (!session.initialized()) return fail(sent.error().context("writing standard output"));
      return {};
    }
  }
}

}  // namespace quorvel
