#include "mcp/http_guard.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/unique_fd.h"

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
    if (host.find(':') == std::string_view::npos || !std::all_of(host.begin(), host.end(), ipv6_char)) {
      return std::nullopt;
    }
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

namespace {

// The four 32-bit words of an inet_diag address: the IPv4 address first, or written IPv4-mapped.
std::array<std::uint32_t, 4> diag_address(const TcpEndpoint& end, bool ipv6) {
  std::uint32_t word = 0;
  std::memcpy(&word, end.address.data(), 4);
  if (!ipv6) return {word, 0, 0, 0};
  return {0, 0, htonl(0xFFFF), word};
}

enum class DiagAnswer { Found, Missing, Unavailable };

// Asks the kernel for the one TCP socket of `family` whose own end is `client` and far end is
// `server` (a hash lookup of the connection, where the tables list every socket of the machine).
DiagAnswer diag_socket_owner(int family, const TcpEndpoint& client, const TcpEndpoint& server, unsigned& uid) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return DiagAnswer::Unavailable;
  // The kernel answers at once; the limit only keeps a broken answer from holding the caller.
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const bool ipv6 = family == AF_INET6;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  auto& id = message.request.id;
  id.idiag_sport = htons(client.port);
  id.idiag_dport = htons(server.port);
  const auto src = diag_address(client, ipv6);
  const auto dst = diag_address(server, ipv6);
  std::memcpy(id.idiag_src, src.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, dst.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return DiagAnswer::Unavailable;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (got < 0) return DiagAnswer::Unavailable;
  auto* answer = reinterpret_cast<nlmsghdr*>(buffer);
  auto left = static_cast<unsigned>(got);
  if (!NLMSG_OK(answer, left)) return DiagAnswer::Unavailable;
  if (answer->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    return error->error == -ENOENT ? DiagAnswer::Missing : DiagAnswer::Unavailable;
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return DiagAnswer::Unavailable;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  // The lookup falls back to a listening socket on the client's port, and finds a closed
  // connection's time-wait entry (which has no owner): only the live connection itself counts.
  const bool found_ipv6 = found->idiag_family == AF_INET6;
  const auto found_src = diag_address(client, found_ipv6);
  const auto found_dst = diag_address(server, found_ipv6);
  if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport ||
      std::memcmp(found->id.idiag_src, found_src.data(), sizeof found->id.idiag_src) != 0 ||
      std::memcmp(found->id.idiag_dst, found_dst.data(), sizeof found->id.idiag_dst) != 0 ||
      found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT) {
    return DiagAnswer::Missing;
  }
  uid = found->idiag_uid;
  return DiagAnswer::Found;
}

}  // namespace

std::optional<unsigned> connection_peer_uid(const TcpEndpoint& client, const TcpEndpoint& server) {
  // Once the kernel has answered a lookup, a socket it does not know is gone; before that (a
  // kernel without socket diagnostics says "not found" too) the tables are read instead.
  static std::atomic<bool> diag_answers{false};
  bool unavailable = false;
  for (int family : {AF_INET, AF_INET6}) {
    unsigned uid = 0;
    switch (diag_socket_owner(family, client, server, uid)) {
      case DiagAnswer::Found:
        diag_answers = true;
        return uid;
      case DiagAnswer::Missing: break;
      case DiagAnswer::Unavailable: unavailable = true; break;
    }
  }
  if (diag_answers && !unavailable) return std::nullopt;
  for (bool ipv6 : {false, true}) {
    auto table = read_file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) continue;
    if (auto uid = tcp_socket_owner(*table, ipv6, client, server)) return uid;
  }
  return std::nullopt;
}

}  // namespace quorvel::mcp
