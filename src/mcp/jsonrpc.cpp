#include "mcp/jsonrpc.h"

#include <utility>

namespace quorvel::mcp {
namespace {

using json::Json;

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::expected<IncomingMessage, MessageFault> parse_message(std::string_view text) {
  IncomingMessage out;
  // A repeated key keeps its last value, except inside params.arguments, where a tool's argument
  // record refuses it later.
  auto parsed = json::parse_lenient(text, [&out](const json::KeyPath& path, const std::string& key) {
    if (path.size() == 2 && path[0] == "params" && path[1] == "arguments") out.repeated_arguments.push_back(key);
  });
  if (!parsed) return std::unexpected(MessageFault{{kParseError, "Parse error"}, nullptr});
  // Taken apart by moving: nothing of a large message is copied.
  Json m = std::move(*parsed);
  if (!m.is_object()) {
    return std::unexpected(
        MessageFault{{kInvalidRequest, "Invalid request: expected a JSON-RPC message object"}, nullptr});
  }
  const bool has_id = m.contains("id");
  Json id = has_id ? std::move(m["id"]) : Json();
  Json answer_id = valid_id(id) ? id : Json();
  auto invalid = [&answer_id](std::string message) {
    return std::unexpected(MessageFault{{kInvalidRequest, std::move(message)}, answer_id});
  };
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return invalid("Invalid request: jsonrpc must be \"2.0\"");
  if (has_id && !valid_id(id)) return invalid("Invalid request: id must be a string or an integer");

  auto method = m.find("method");
  if (method == m.end()) {
    if (!m.contains("result") && !m.contains("error")) return invalid("Invalid request: no method");
    if (!has_id) return invalid("Invalid request: a response needs an id");
    out.kind = MessageKind::Response;
    out.id = std::move(id);
    return out;
  }
  if (!method->is_string()) return invalid("Invalid request: method must be a string");
  out.method = std::move(method->get_ref<std::string&>());
  auto params = m.find("params");
  if (params != m.end() && !params->is_null()) {
    if (!params->is_object()) {
      return std::unexpected(
          MessageFault{{kInvalidParams, "Invalid params: params must be an object"}, answer_id});
    }
    out.params = std::move(*params);
  }
  if (has_id) {
    out.kind = MessageKind::Request;
    out.id = std::move(id);
  } else {
    out.kind = MessageKind::Notification;
  }
  return out;
}

std::string response_text(const Json& id, const Json& result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = result;
  return json::compact(m);
}

std::string error_text(const Json& id, const RpcError& error) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  m["error"] = std::move(e);
  return json::compact(m);
}

}  // namespace quorvel::mcp
