#pragma once
// The checks every request to the HTTP endpoint passes before anything else: its Host header must
// name the loopback interface, and a browser's Origin, when present, must be a loopback page.
// Together they keep web pages (DNS rebinding, cross-site requests) away from the endpoint.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::mcp {

struct HttpRefusal {
  unsigned status = 400;
  std::string body;
  bool operator==(const HttpRefusal&) const = default;
};

// The host part of a Host header value, lower-cased, brackets of an IPv6 address removed;
// nothing when the value is malformed.
std::optional<std::string> host_header_name(std::string_view value);
// True for an Origin header value that names a page on the loopback interface.
bool loopback_origin(std::string_view value);

// `hosts` and `origins` are every value of those headers in the request.
std::optional<HttpRefusal> check_host_and_origin(std::span<const std::string_view> hosts,
                                                 std::span<const std::string_view> origins);

}  // namespace quorvel::mcp
