#include "mcp/mcp_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "mcp/mcp_session.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel_lib::mcp";

// The id of a message too long to be read whole, found as its text streams past: the bytes of
// the outermost object's last "id" value, when they are few. The rest of the text is not checked;
// a message that is not JSON answers with a null id anyway.
class IdSpotter {
 public:
  void feed(std::string_view data) {
    for (char c : data) take(c);
  }
  // The id's JSON text, or empty when none was seen.
  std::string id() {
    end_value();
    return id_;
  }

 private:
  static constexpr std::size_t kMaxId = 256;

  void take(char c) {
    if (in_string_) {
      keep(c);
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          key_is_id_ = key_ == "id";
        }
      } else if (in_key_ && key_.size() < 4) {
        key_ += c;
      }
      if (in_key_ && escaped_) key_ = "?";  // a key spelt with escapes is not "id" here
      return;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          expect_key_ = false;
          key_.clear();
          return;
        }
        break;
      case '{':
      case '[':
        if (++depth_ == 1) expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        if (depth_-- == 1) end_value();
        break;
      case ':':
        if (depth_ == 1 && key_is_id_) {
          key_is_id_ = false;
          capturing_ = true;
          value_.clear();
          return;
        }
        break;
      case ',':
        if (depth_ == 1) {
          end_value();
          expect_key_ = true;
        }
        break;
      default:
        break;
    }
    keep(c);
  }
  void keep(char c) {
    if (!capturing_) return;
    if (value_.size() < kMaxId) value_ += c;
    else too_long_ = true;
  }
  void end_value() {
    if (!capturing_) return;
    capturing_ = false;
    id_ = too_long_ ? std::string() : value_;
    too_long_ = false;
  }

  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool expect_key_ = false;
  bool in_key_ = false;
  std::string key_;
  bool key_is_id_ = false;
  bool capturing_ = false;
  bool too_long_ = false;
  std::string value_;
  std::string id_;
};

// Reads newline-separated lines from a descriptor, holding at most kMaxMessageBytes of one: a
// longer line is passed over as it streams in, and only its id is kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string text;
    bool too_long = false;
    // For a line too long: its id's JSON text, or empty.
    std::string id;
  };

  // The next line without its line feed (and a carriage return before it); nothing at the end of
  // the input, which a last unterminated line still precedes.
  Result<std::optional<Line>> next() {
    for (;;) {
      auto end = buffer_.find('\n', scanned_);
      if (skipping_) {
        spotter_.feed(std::string_view(buffer_).substr(0, end));
        if (end != std::string::npos || eof_) {
          buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
          scanned_ = 0;
          skipping_ = false;
          Line line{{}, true, spotter_.id()};
          spotter_ = IdSpotter();
          return std::optional<Line>(std::move(line));
        }
        buffer_.clear();
        scanned_ = 0;
      } else if (end != std::string::npos && end <= mcp::kMaxMessageBytes) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<Line>(Line{std::move(line)});
      } else if (end != std::string::npos || buffer_.size() > mcp::kMaxMessageBytes) {
        // From here on the line is only looked through for its id, never held.
        skipping_ = true;
        continue;
      } else {
        scanned_ = buffer_.size();
        if (eof_) {
          if (buffer_.empty()) return std::optional<Line>();
          std::string line = std::move(buffer_);
          buffer_.clear();
          scanned_ = 0;
          return std::optional<Line>(Line{std::move(line)});
        }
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
  bool skipping_ = false;
  IdSpotter spotter_;
};

// The answer to a message too long to read: under its id when that could be seen.
std::string too_long_reply(const std::string& id_text) {
  json::Json id;
  if (auto parsed = json::parse_strict(id_text); parsed && (parsed->is_string() || parsed->is_number_integer())) {
    id = std::move(*parsed);
  }
  return mcp::error_text(id, {mcp::kInvalidRequest, fmt::format("Invalid request: a message may be at most {} MiB long",
                                                                mcp::kMaxMessageBytes >> 20)});
}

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
    std::optional<std::string> reply;
    if ((*line)->too_long) {
      log::warn(kTarget, "a message longer than {} MiB was refused", mcp::kMaxMessageBytes >> 20);
      reply = too_long_reply((*line)->id);
    } else if (const std::string& text = (*line)->text; text.find_first_not_of(" \t") == std::string::npos) {
      continue;
    } else if (auto message = mcp::parse_message(text); !message) {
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
