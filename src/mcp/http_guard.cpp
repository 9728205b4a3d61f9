#include "mcp/http_guard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"

namespace quorvel::mcp {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// Characters of a registered name or an IPv4 address (RFC 3986 reg-name, without percent escapes).
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

std::optional<std::string> host_header_name(std::string_view value) {
  std::string_view host;
  std::string_view rest;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6_char)) return std::nullopt;
  } else if (std::count(value.begin(), value.end(), ':') > 1) {
    // An IPv6 address without brackets cannot carry a port.
    host = value;
    if (!std::all_of(host.begin(), host.end(), ipv6_char)) return std::nullopt;
  } else {
    auto colon = value.find(':');
    host = value.substr(0, colon);
    if (colon != std::string_view::npos) rest = value.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), name_char)) return std::nullopt;
  }
  if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return std::nullopt;
  return lower(host);
}

bool loopback_origin(std::string_view value) {
  std::string origin = lower(value);
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  // An origin is scheme, host and port only; anything after them makes it no origin.
  auto name = host_header_name(rest);
  return name && is_loopback_name(*name);
}

std::optional<HttpRefusal> check_host_and_origin(std::span<const std::string_view> hosts,
                                                 std::span<const std::string_view> origins) {
  if (hosts.empty()) return HttpRefusal{400, "Bad Request: missing Host header"};
  if (hosts.size() > 1) return HttpRefusal{400, "Bad Request: Invalid Host header"};
  auto name = host_header_name(hosts.front());
  if (!name) return HttpRefusal{400, "Bad Request: Invalid Host header"};
  if (!is_loopback_name(*name)) return HttpRefusal{403, "Forbidden: Host header is not allowed"};
  for (auto origin : origins) {
    if (!loopback_origin(origin)) return HttpRefusal{403, "Forbidden: Origin is not allowed"};
  }
  return std::nullopt;
}

namespace {

// An end as the tables write it: the address as 32-bit words printed in the host's byte order, a
// colon, the port in four hex digits.
std::string table_form(const TcpEndpoint& end, bool ipv6) {
  std::uint32_t word = 0;
  std::memcpy(&word, end.address.data(), 4);
  if (!ipv6) return fmt::format("{:08X}:{:04X}", word, end.port);
  static const std::array<std::uint8_t, 4> kMapped{0, 0, 0xFF, 0xFF};
  std::uint32_t mapped = 0;
  std::memcpy(&mapped, kMapped.data(), 4);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0, 0, mapped, word, end.port);
}

}  // namespace

std::optional<unsigned> tcp_socket_owner(std::string_view table, bool ipv6, const TcpEndpoint& local,
                                         const TcpEndpoint& remote) {
  const std::string want_local = table_form(local, ipv6);
  const std::string want_remote = table_form(remote, ipv6);
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::array<std::string_view, 8> fields;
    std::size_t n = 0;
    for (std::size_t pos = 0; n < fields.size();) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string_view::npos) break;
      auto stop = line.find(' ', pos);
      fields[n++] = line.substr(pos, stop - pos);
      if (stop == std::string_view::npos) break;
      pos = stop;
    }
    if (n < fields.size() || fields[1] != want_local || fields[2] != want_remote) continue;
    unsigned uid = 0;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<unsigned>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> connection_peer_uid(const TcpEndpoint& client, const TcpEndpoint& server) {
  for (bool ipv6 : {false, true}) {
    auto table = read_file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) continue;
    if (auto uid = tcp_socket_owner(*table, ipv6, client, server)) return uid;
  }
  return std::nullopt;
}

}  // namespace quorvel::mcp
