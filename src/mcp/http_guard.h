#pragma once
// The checks every connection and every request to the HTTP endpoint pass before anything else.
// The connection must come from a process of the user the program runs as: the loopback interface
// is open to every user of the machine, and the transcripts are this user's. Then a request's Host
// header must name the loopback interface, and a browser's Origin, when present, must be a
// loopback page; together they keep web pages (DNS rebinding, cross-site requests) away.

#include <array>
#include <cstdint>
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

// An IPv4 end of a TCP connection: the address's four bytes in network order, and the port.
struct TcpEndpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
};

// The uid that owns the socket whose own end is `local` and whose far end is `remote`, looked up in
// the text of /proc/net/tcp (or /proc/net/tcp6, where an IPv4 end is written IPv4-mapped);
// nothing when no line has that pair.
std::optional<unsigned> tcp_socket_owner(std::string_view table, bool ipv6, const TcpEndpoint& local,
                                         const TcpEndpoint& remote);

// Who opened a connection this server accepted: the owner of the socket whose own end is `client`
// and whose far end is `server`, asked of the kernel's socket diagnostics for that one connection
// (the tables above are read only where the kernel has none). Nothing when it cannot be found (the
// client is gone already). Costs a few microseconds whatever the number of sockets.
std::optional<unsigned> connection_peer_uid(const TcpEndpoint& client, const TcpEndpoint& server);

}  // namespace quorvel::mcp
