#pragma once
// JSON-RPC 2.0 messages as MCP carries them: one JSON object a message, compact on the wire.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace quorvel::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The longest message taken, over either transport.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

struct RpcError {
  int code = kInternalError;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

enum class MessageKind { Request, Notification, Response };

struct IncomingMessage {
  MessageKind kind = MessageKind::Request;
  json::Json id;  // requests and responses: a string or an integer
  std::string method;
  json::Json params;  // null when absent
  // Keys repeated inside params.arguments: the parsed object keeps one of each, but a tool's
  // argument record refuses a repeated field.
  std::vector<std::string> repeated_arguments;
};

// A message that cannot be handled, with the id to answer it under (null when unknown).
struct MessageFault {
  RpcError error;
  json::Json id;
};

std::expected<IncomingMessage, MessageFault> parse_message(std::string_view text);

std::string response_text(const json::Json& id, const json::Json& result);
std::string error_text(const json::Json& id, const RpcError& error);

}  // namespace quorvel::mcp
