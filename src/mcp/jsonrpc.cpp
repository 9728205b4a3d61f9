#include "mcp/jsonrpc.h"

#include <set>

namespace quorvel::mcp {
namespace {

using json::Json;

// Parses like the library does (a repeated key keeps its last value) and notes the keys repeated
// inside params.arguments, the one place where a repeat is an error.
Result<Json> parse_noting_repeats(std::string_view text, std::vector<std::string>& repeated) {
  struct Frame {
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  auto in_arguments = [&frames] {
    return frames.size() == 3 && frames[0].last_key == "params" && frames[1].last_key == "arguments";
  };
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!frames.back().keys.insert(key).second && in_arguments()) repeated.push_back(key);
        frames.back().last_key = std::move(key);
        break;
      }
      case Json::parse_event_t::array_start:
        // Keys inside an array are never params.arguments.
        if (!frames.empty()) frames.back().last_key.clear();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::expected<IncomingMessage, MessageFault> parse_message(std::string_view text) {
  IncomingMessage out;
  auto parsed = parse_noting_repeats(text, out.repeated_arguments);
  if (!parsed) return std::unexpected(MessageFault{{kParseError, "Parse error"}, nullptr});
  const Json& m = *parsed;
  if (!m.is_object()) {
    return std::unexpected(
        MessageFault{{kInvalidRequest, "Invalid request: expected a JSON-RPC message object"}, nullptr});
  }
  Json id = m.contains("id") ? m["id"] : Json();
  Json answer_id = valid_id(id) ? id : Json();
  auto invalid = [&answer_id](std::string message) {
    return std::unexpected(MessageFault{{kInvalidRequest, std::move(message)}, answer_id});
  };
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return invalid("Invalid request: jsonrpc must be \"2.0\"");
  if (m.contains("id") && !valid_id(id)) return invalid("Invalid request: id must be a string or an integer");

  auto method = m.find("method");
  if (method == m.end()) {
    if (!m.contains("result") && !m.contains("error")) return invalid("Invalid request: no method");
    if (!m.contains("id")) return invalid("Invalid request: a response needs an id");
    out.kind = MessageKind::Response;
    out.id = std::move(id);
    return out;
  }
  if (!method->is_string()) return invalid("Invalid request: method must be a string");
  out.method = method->get<std::string>();
  auto params = m.find("params");
  if (params != m.end() && !params->is_null()) {
    if (!params->is_object()) {
      return std::unexpected(
          MessageFault{{kInvalidParams, "Invalid params: params must be an object"}, answer_id});
    }
    out.params = *params;
  }
  if (m.contains("id")) {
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
