#pragma once
// The server description and the two tools, search_spans and read_span: their definitions, input
// schemas, argument records and bodies. The tools only read the store.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp_host.h"

namespace quorvel::mcp {

inline constexpr const char* kProtocolVersion = "2025-11-25";
inline constexpr std::size_t kSearchPageSize = 20;

// A result object of its request's kind, or a JSON-RPC error.
using McpAnswer = std::expected<json::Json, RpcError>;

// The answer to initialize.
json::Json mcp_server_info();

struct SearchArgs {
  std::optional<std::string> query;
  std::optional<std::string> cursor;
};
struct ReadArgs {
  std::string id;
};

// Read a call's arguments object; `repeated` lists keys the client sent twice.
Result<SearchArgs> read_search_args(const json::Json& arguments, std::span<const std::string> repeated);
Result<ReadArgs> read_read_args(const json::Json& arguments, std::span<const std::string> repeated);

// A call result with one text item.
json::Json text_result(std::string text, bool is_error);

McpAnswer mcp_search_spans(McpHost& host, const SearchArgs& args);
McpAnswer mcp_read_span(McpHost& host, const ReadArgs& args);

struct ToolCall {
  const json::Json& arguments;  // an object; empty when the client sent none
  std::span<const std::string> repeated_arguments;
};

struct ToolRoute {
  json::Json definition;  // the MCP Tool object
  std::function<McpAnswer(McpHost&, const ToolCall&)> handler;
};

// A fresh tool table: search_spans, then read_span.
std::vector<ToolRoute> mcp_tool_router();

}  // namespace quorvel::mcp
