#pragma once
// Cleaning of the name and version an MCP client announces, before either enters a usage event.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The name unchanged when it is 1 to 64 bytes of printable ASCII (space to tilde); else "unknown".
std::string sanitize_client_name(std::string_view name);
// The version unchanged when it is 1 to 32 bytes, starts with a digit and holds only ASCII letters,
// digits, '.', '+' and '-'; else nothing.
std::optional<std::string> sanitize_version(std::string_view version);

}  // namespace quorvel
