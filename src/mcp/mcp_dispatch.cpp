#include "mcp/mcp_dispatch.h"

#include <algorithm>
#include <array>

#include "common/log.h"

namespace quorvel::mcp {
namespace {

using json::Json;

constexpr std::string_view kMcpDispatchLog = "quorvel_lib::mcp";
constexpr std::string_view kUnreadablePrefix = "failed to deserialize parameters:";

// Built once: every request looks tools up in it, a tools/call twice.
const std::vector<ToolRoute>& tool_table() {
  static const std::vector<ToolRoute> table = mcp_tool_router();
  return table;
}

const ToolRoute* find_route(std::string_view name) {
  for (const auto& route : tool_table()) {
    if (route.definition["name"].get_ref<const std::string&>() == name) return &route;
  }
  return nullptr;
}

std::string task_support(const Json& definition) {
  auto execution = definition.find("execution");
  if (execution == definition.end() || !execution->is_object()) return "forbidden";
  auto support = execution->find("taskSupport");
  if (support == execution->end() || !support->is_string()) return "forbidden";
  return support->get<std::string>();
}

// A text member of clientInfo; initialize is refused without it, as the protocol requires.
Result<std::string> client_info_text(const Json& params, const char* key) {
  auto info = params.find("clientInfo");
  if (info == params.end()) return fail(json::missing_field("clientInfo"));
  if (!info->is_object()) return fail(json::invalid_type(*info, "struct Implementation"));
  auto value = info->find(key);
  if (value == info->end()) return fail(json::missing_field(key));
  std::string out;
  TRY_VOID(json::read_value(*value, out));
  return out;
}

McpAnswer call_tools(const McpServer& server, const McpRequest& request) {
  const Json& params = request.params;
  auto name_it = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_it == params.end() || !name_it->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "invalid params: missing field `name`"});
  }
  std::string name = name_it->get<std::string>();
  bool has_task = params.contains("task");

  if (const auto* route = find_route(name)) {
    std::string support = task_support(route->definition);
    if (support == "required" && !has_task) {
      return std::unexpected(RpcError{kMethodNotFound, "Tool requires task-based invocation"});
    }
    if (support == "forbidden" && has_task) {
      return std::unexpected(RpcError{kInvalidParams, "Tool does not support task-based invocation"});
    }
  }
  if (has_task) {
    log::info(kMcpDispatchLog, "Enqueueing task for tool call: {}", name);
    return std::unexpected(RpcError{kInternalError, "Task processing not implemented"});
  }

  static const Json kEmpty = Json::object();
  auto arguments = params.find("arguments");
  bool absent = arguments == params.end() || arguments->is_null();
  ToolCall call{absent ? kEmpty : *arguments, request.repeated_arguments};
  return mcp_call_tool(server, name, call);
}

}  // namespace

void PeerInfo::set(Json params) {
  std::lock_guard lock(mutex_);
  params_ = std::move(params);
}

std::optional<Json> PeerInfo::get() const {
  std::lock_guard lock(mutex_);
  return params_;
}

McpAnswer mcp_initialize(const McpServer& server, const Json& params, RequestContext& context) {
  auto client = client_info_text(params, "name");
  auto version = client ? client_info_text(params, "version") : client;
  if (!client || !version) {
    const Error& e = client ? version.error() : client.error();
    return std::unexpected(RpcError{kInvalidParams, "invalid params: " + e.what()});
  }
  server.host().record_usage(McpConnected{*client, *version});
  if (context.peer != nullptr) context.peer->set(params);
  return mcp_server_info();
}

Json mcp_list_tools() {
  std::vector<Json> definitions;
  for (const auto& route : tool_table()) definitions.push_back(route.definition);
  std::sort(definitions.begin(), definitions.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  Json result = Json::object();
  result["tools"] = Json(definitions);
  return result;
}

std::optional<Json> mcp_get_tool(std::string_view name) {
  if (const auto* route = find_route(name)) return route->definition;
  return std::nullopt;
}

McpAnswer mcp_call_tool(const McpServer& server, std::string_view name, const ToolCall& call) {
  const auto* route = find_route(name);
  if (route == nullptr) return std::unexpected(RpcError{kInvalidParams, "tool not found"});
  auto outcome = route->handler(server.host(), call);
  if (!outcome && outcome.error().code == kInvalidParams &&
      outcome.error().message.starts_with(kUnreadablePrefix)) {
    return text_result(outcome.error().message, true);
  }
  return outcome;
}

McpAnswer mcp_handle_request(const McpServer& server, const McpRequest& request, RequestContext& context) {
  const std::string_view method = request.method;
  if (method == "initialize") {
    static const Json kEmpty = Json::object();
    return mcp_initialize(server, request.params.is_object() ? request.params : kEmpty, context);
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") return mcp_list_tools();
  if (method == "tools/call") return call_tools(server, request);

  static const std::array<std::pair<std::string_view, std::string_view>, 3> kEmptyLists = {{
      {"prompts/list", "prompts"},
      {"resources/list", "resources"},
      {"resources/templates/list", "resourceTemplates"},
  }};
  for (const auto& [list_method, key] : kEmptyLists) {
    if (method == list_method) {
      Json result = Json::object();
      result[std::string(key)] = Json::array();
      return result;
    }
  }
  if (method == "completion/complete") {
    Json completion = Json::object();
    completion["values"] = Json::array();
    Json result = Json::object();
    result["completion"] = std::move(completion);
    return result;
  }
  return std::unexpected(RpcError{kMethodNotFound, std::string(method)});
}

}  // namespace quorvel::mcp
