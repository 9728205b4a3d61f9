// The HTTP endpoint's Host and Origin guard: a request it lets through names a loopback host, read
// by a rule of its own here; and the owner lookup reads any table text without harm. The input is
// the Host value, then one Origin value a line.
#include <regex>

#include "fuzz_target.h"
#include "mcp/http_guard.h"

using namespace quorvel;

namespace {

bool names_loopback(std::string_view host) {
  static const std::regex rule(R"(^(localhost|127\.0\.0\.1|\[::1\]|::1)(:[0-9]{1,5})?$)", std::regex::icase);
  return std::regex_match(host.begin(), host.end(), rule);
}

bool loopback_page(std::string_view origin) {
  static const std::regex rule(R"(^https?://(localhost|127\.0\.0\.1|\[::1\]|::1)(:[0-9]{1,5})?$)", std::regex::icase);
  return std::regex_match(origin.begin(), origin.end(), rule);
}

}  // namespace

QUORVEL_FUZZ_TARGET(host_origin) {
  const auto text = fuzz::as_text(data, size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string_view> hosts(lines.begin(), lines.begin() + 1);
  const std::vector<std::string_view> origins(lines.begin() + 1, lines.end());
  if (!mcp::check_host_and_origin(hosts, origins)) {
    FUZZ_CHECK(names_loopback(hosts.front()));
    for (auto origin : origins) FUZZ_CHECK(loopback_page(origin));
  }
  const mcp::TcpEndpoint client{{127, 0, 0, 1}, 40000}, server{{127, 0, 0, 1}, 8730};
  (void)mcp::tcp_socket_owner(text, false, client, server);
  (void)mcp::tcp_socket_owner(text, true, client, server);
  return 0;
}
