#include "mcp/mcp_tools.h"

#include <algorithm>

#include "store/records.h"
#include "store/store.h"

namespace quorvel::mcp {
namespace {

using json::Json;

constexpr const char* kInstructions =
    "Quorvel meeting spans. Use search_spans to find meetings by title or notes (or list all of "
    "them), then read_span to fetch a span's full transcript.";
constexpr const char* kSearchDescription =
    "Search saved meeting spans by a case-insensitive substring of their title or notes, or list "
    "all spans when no query is given. Results are newest first, 20 per page. To page through older "
    "spans, pass the previous response's next_cursor back as `cursor`.";
constexpr const char* kReadDescription =
    "Read a single meeting span by its id, returning the span metadata plus the transcript lines it "
    "covers.";
constexpr const char* kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

// One field of an argument record, as its schema describes it.
struct FieldDoc {
  const char* name;
  const char* description;
  bool optional;  // an optional text: may be null, defaults to null
};

constexpr FieldDoc kSearchFields[] = {
    {"query",
     "Case-insensitive substring matched against each span's title and notes.\nOmit to list all "
     "spans.",
     true},
    {"cursor",
     "Opaque pagination cursor copied from a previous response's `next_cursor`.\nOmit for the "
     "first (newest) page.",
     true},
};
constexpr FieldDoc kReadFields[] = {
    {"id", "The span id, as returned by `search_spans`.", false},
};

// The JSON Schema (draft 2020-12) of an argument record of text fields, without a root title.
Json record_schema(std::span<const FieldDoc> fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : fields) {
    Json p = Json::object();
    if (f.optional) {
      p["type"] = Json::array({"string", "null"});
      p["description"] = f.description;
      p["default"] = nullptr;
    } else {
      p["type"] = "string";
      p["description"] = f.description;
      required.push_back(f.name);
    }
    properties[f.name] = std::move(p);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["$schema"] = kSchemaDraft;
  return schema;
}

const Json& search_schema() {
  static const Json schema = record_schema(kSearchFields);
  return schema;
}
const Json& read_schema() {
  static const Json schema = record_schema(kReadFields);
  return schema;
}

Json tool_definition(const char* name, const char* description, const Json& schema) {
  Json tool = Json::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = schema;
  return tool;
}

// The checks every record shares: an object, and no known field given twice.
Result<void> check_arguments(const Json& arguments, const char* record, std::span<const FieldDoc> fields,
                             std::span<const std::string> repeated) {
  if (!arguments.is_object()) {
    return fail(json::invalid_type(arguments, fmt::format("struct {}", record)));
  }
  for (const auto& key : repeated) {
    bool known = std::any_of(fields.begin(), fields.end(), [&](const FieldDoc& f) { return key == f.name; });
    if (known) return fail(json::duplicate_field(key));
  }
  return {};
}

RpcError store_error(const Error& e) { return RpcError{kInternalError, e.what()}; }

std::expected<std::shared_ptr<Store>, RpcError> mcp_host_store(McpHost& host) {
  auto store = host.store();
  if (!store) return std::unexpected(store_error(store.error()));
  return std::move(*store);
}

}  // namespace

Json mcp_server_info() {
  Json tools_capability = Json::object();
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools_capability);
  Json server = Json::object();
  server["name"] = "quorvel";
  server["version"] = "0.9.0";
  Json info = Json::object();
  info["protocolVersion"] = kProtocolVersion;
  info["capabilities"] = std::move(capabilities);
  info["serverInfo"] = std::move(server);
  info["instructions"] = kInstructions;
  return info;
}

Result<SearchArgs> read_search_args(const Json& arguments, std::span<const std::string> repeated) {
  TRY_VOID(check_arguments(arguments, "SearchArgs", kSearchFields, repeated));
  SearchArgs out;
  TRY_VOID(json::read_struct<SearchArgs>(
      arguments, "SearchArgs",
      {json::field("query", &SearchArgs::query), json::field("cursor", &SearchArgs::cursor)}, out));
  return out;
}

Result<ReadArgs> read_read_args(const Json& arguments, std::span<const std::string> repeated) {
  TRY_VOID(check_arguments(arguments, "ReadArgs", kReadFields, repeated));
  ReadArgs out;
  TRY_VOID(json::read_struct<ReadArgs>(
      arguments, "ReadArgs", {json::field("id", &ReadArgs::id, json::Presence::Required)}, out));
  return out;
}

Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

McpAnswer mcp_search_spans(McpHost& host, const SearchArgs& args) {
  host.record_usage(McpToolCall{"search_spans"});
  auto store = mcp_host_store(host);
  if (!store) return std::unexpected(store.error());
  std::optional<std::string_view> query, cursor;
  if (args.query) query = *args.query;
  if (args.cursor) cursor = *args.cursor;
  auto page = (*store)->search_spans(query, cursor, kSearchPageSize);
  if (!page) return std::unexpected(store_error(page.error()));
  return text_result(json::pretty(to_json(*page)), false);
}

McpAnswer mcp_read_span(McpHost& host, const ReadArgs& args) {
  host.record_usage(McpToolCall{"read_span"});
  auto store = mcp_host_store(host);
  if (!store) return std::unexpected(store.error());
  auto span = (*store)->get_span(args.id);
  if (!span) return std::unexpected(store_error(span.error()));
  if (!*span) return text_result(fmt::format("no span with id {}", args.id), true);
  return text_result(json::pretty(to_json(**span)), false);
}

std::vector<ToolRoute> mcp_tool_router() {
  // Argument errors come back as -32602 with this prefix; the dispatch turns them into tool results.
  auto unreadable = [](const Error& e) {
    return RpcError{kInvalidParams, "failed to deserialize parameters: " + e.what()};
  };
  std::vector<ToolRoute> routes;
  routes.push_back({tool_definition("search_spans", kSearchDescription, search_schema()),
                    [unreadable](McpHost& host, const ToolCall& call) -> McpAnswer {
                      auto args = read_search_args(call.arguments, call.repeated_arguments);
                      if (!args) return std::unexpected(unreadable(args.error()));
                      return mcp_search_spans(host, *args);
                    }});
  routes.push_back({tool_definition("read_span", kReadDescription, read_schema()),
                    [unreadable](McpHost& host, const ToolCall& call) -> McpAnswer {
                      auto args = read_read_args(call.arguments, call.repeated_arguments);
                      if (!args) return std::unexpected(unreadable(args.error()));
                      return mcp_read_span(host, *args);
                    }});
  return routes;
}

}  // namespace quorvel::mcp
