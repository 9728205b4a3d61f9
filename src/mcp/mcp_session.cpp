#include "mcp/mcp_session.h"

#include <array>

namespace quorvel::mcp {

bool supported_protocol_version(std::string_view version) {
  static constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                "2024-11-05"};
  for (auto v : kVersions) {
    if (v == version) return true;
  }
  return false;
}

std::string McpSession::answer(const IncomingMessage& request) {
  RequestContext context{&peer_};
  McpRequest r{request.method, request.params, request.repeated_arguments};
  auto outcome = mcp_handle_request(server_, r, context);
  if (!outcome) return error_text(request.id, outcome.error());
  if (request.method == "initialize") {
    // A client that asks for an older version we also speak gets that version; any other request
    // gets ours, and the client decides whether it can go on.
    auto asked = request.params.is_object() ? request.params.find("protocolVersion") : request.params.end();
    if (asked != request.params.end() && asked->is_string() &&
        supported_protocol_version(asked->get_ref<const std::string&>())) {
      (*outcome)["protocolVersion"] = *asked;
    }
    initialized_ = true;
  }
  return response_text(request.id, *outcome);
}

}  // namespace quorvel::mcp
