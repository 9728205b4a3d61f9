#include "calendar/oauth_flow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "calendar/keychain.h"
#include "common/digest.h"
#include "common/env.h"
#include "common/files.h"
#include "common/unicode_text.h"
#include "ui/app_context.h"

namespace quorvel::calendar {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kRequestLineLimit = 8192;
constexpr std::string_view kReturnLink = "quorvel://oauth/done";

int poll_ms(Steady::time_point until, milliseconds slice) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), slice).count());
}

// The request line: bytes up to and including the first line feed, within the time limit and the
// 8 KiB cap, valid UTF-8. Nothing when the client is slow, too long, goes away or sends other bytes.
// The cancel flag is looked at between reads.
enum class LineOutcome { Line, Dropped, Cancelled };
LineOutcome read_request_line(int fd, const std::atomic<bool>& cancel, const RedirectTimes& times, std::string& line) {
  const auto until = Steady::now() + times.read_timeout;
  char buffer[1024];
  while (true) {
    if (cancel.load(std::memory_order_relaxed)) return LineOutcome::Cancelled;
    if (Steady::now() >= until) return LineOutcome::Dropped;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(until, times.poll));
    if (ready < 0 && errno != EINTR) return LineOutcome::Dropped;
    if (ready <= 0) continue;
    const std::size_t room = kRequestLineLimit - line.size();
    const ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineOutcome::Dropped;
    // Take only the bytes up to the line feed; the rest of the request stays unread.
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - buffer) + 1 : static_cast<std::size_t>(n);
    if (::recv(fd, buffer, take, 0) != static_cast<ssize_t>(take)) return LineOutcome::Dropped;
    line.append(buffer, take);
    if (end != nullptr) return is_valid_utf8(line) ? LineOutcome::Line : LineOutcome::Dropped;
    if (line.size() >= kRequestLineLimit) return LineOutcome::Dropped;
  }
}

// The rest of the request head, up to its blank line, read and dropped within the same limits
// (64 KiB, the read time-out). A connection closed with bytes unread is reset by the system, and
// the browser may then show the reset instead of the page. False when cancelled.
bool read_rest_of_head(int fd, const std::atomic<bool>& cancel, const RedirectTimes& times) {
  constexpr std::size_t kHeadLimit = 64 * 1024;
  const auto until = Steady::now() + times.read_timeout;
  char buffer[4096];
  std::string tail = "\n";  // the request line's own end; a blank line follows a line feed
  for (std::size_t read = 0; read < kHeadLimit;) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    if (Steady::now() >= until) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(until, times.poll));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    read += static_cast<std::size_t>(n);
    tail.append(buffer, static_cast<std::size_t>(n));
    if (tail.find("\n\r\n") != std::string::npos || tail.find("\n\n") != std::string::npos) return true;
    tail.erase(0, tail.size() > 2 ? tail.size() - 2 : 0);
  }
  return true;
}

// The second word of the (valid UTF-8) line, words separated by runs of Unicode white space.
std::string request_target(std::string_view line) {
  const auto words = split_white_space(line);
  return words.size() < 2 ? std::string() : std::string(words[1]);
}

void send_page(int fd, bool success) {
  const std::string body = result_page(success);
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

const std::string& mark_data_uri() {
  static const std::string uri = [] {
    const auto png = ui::app_icon_png();
    return "data:image/png;base64," +
           base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }();
  return uri;
}

bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

RedirectTimes redirect_times_from_env() {
  RedirectTimes times;
  if (auto seconds = env_whole_number("QUORVEL_OAUTH_TIMEOUT_S", 86400, "quorvel_lib::calendar::connect")) {
    times.deadline = std::chrono::seconds(*seconds);
  }
  return times;
}

Result<LoopbackListener> LoopbackListener::bind() {
  const auto bind_error = [](int err) { return fail(Error(os_error_text(err)).context("bind loopback redirect port")); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return bind_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return bind_error(errno);
  if (::listen(fd.get(), 8) != 0) return bind_error(errno);
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return fail_errno(errno);
  return LoopbackListener(std::move(fd), ntohs(address.sin_port));
}

Result<RedirectResult> wait_for_redirect(LoopbackListener& listener, const std::atomic<bool>& cancel,
                                         const RedirectTimes& times) {
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(Error(os_error_text(errno)).context("configure redirect listener"));
  }
  const auto deadline = Steady::now() + times.deadline;
  while (true) {
    if (cancel.load(std::memory_order_relaxed)) return fail("connect cancelled");
    UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // Whatever the reason (nothing waiting, or a failure that may last, such as too many open
      // files), wait a pass: a lasting failure must not spin, and the deadline still holds.
      if (Steady::now() >= deadline) return fail("timed out waiting for the OAuth redirect");
      pollfd p{listener.fd(), POLLIN, 0};
      const bool would_block = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (would_block) {
        (void)::poll(&p, 1, poll_ms(deadline, times.poll));
      } else {
        ::usleep(static_cast<useconds_t>(std::chrono::microseconds(times.poll).count()));
      }
      continue;
    }
    std::string line;
    switch (read_request_line(connection.get(), cancel, times, line)) {
      case LineOutcome::Cancelled: return fail("connect cancelled");
      case LineOutcome::Dropped: continue;
      case LineOutcome::Line: break;
    }
    if (!read_rest_of_head(connection.get(), cancel, times)) return fail("connect cancelled");
    const std::string url = "http://localhost" + request_target(line);
    if (!parse_url(url)) continue;
    auto code = redirect_query_value(url, "code");
    auto state = redirect_query_value(url, "state");
    auto error = redirect_query_value(url, "error");
    send_page(connection.get(), code || !error);
    connection.reset();
    if (code && state) return RedirectResult{std::move(*code), std::move(*state)};
    if (error) return fail("authorization failed: " + *error);
  }
}

std::optional<std::string> redirect_query_value(std::string_view url, std::string_view name) {
  auto parts = parse_url(url);
  if (!parts || !parts->query) return std::nullopt;
  std::string_view query = *parts->query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string result_page(bool success) {
  const std::string_view title = success ? "Connected" : "Not connected";
  const std::string_view message = success ? "Calendar connected. Taking you back to Quorvel\u2026"
                                           : "Authorization didn't complete. You can close this tab and try again "
                                             "from Quorvel's settings.";
  const std::string link =
      success ? fmt::format("<p><a href=\"{}\">Open Quorvel</a> if it doesn't come to the front on its own.</p>", kReturnLink)
              : std::string();
  const std::string script =
      success ? fmt::format("<script>setTimeout(function () {{ location.href = \"{}\"; }}, 300);</script>", kReturnLink)
              : std::string();
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>quorvel \u2014 {0}</title><style>"
      "body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#fdfbf7;"
      "color:#322e27;font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}}"
      "main{{text-align:center;padding:40px}}.mark{{margin-bottom:24px}}"
      "h1{{font-size:20px;font-weight:600;margin:0 0 8px}}h1 span{{color:#4a9eff}}"
      "p{{margin:0;color:#6f685b}}a{{color:#4a9eff}}"
      "</style></head><body><main><img class=\"mark\" width=\"72\" height=\"72\" alt=\"Quorvel\" src=\"{1}\">"
      "<h1><span>quorvel</span> \u00b7 {0}</h1><p>{2}</p>{3}</main>{4}</body></html>\n",
      title, mark_data_uri(), message, link, script);
}

Result<std::string> oauth_connect(const OAuthProvider& provider, const UrlOpener& open_url,
                                  const std::atomic<bool>& cancel, const RedirectTimes& times) {
  TRY(auto listener, LoopbackListener::bind());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener.port());
  TRY(auto client, oauth_client(provider, redirect_uri));

  TRY(auto verifier_bytes, random_bytes(32));
  TRY(auto state_bytes, random_bytes(16));
  const std::string verifier = base64url_encode(verifier_bytes);
  const std::string challenge = base64url_encode(sha256_bytes(verifier));
  const std::string state = base64url_encode(state_bytes);

  if (auto opened = open_url(client.authorize_url(state, challenge)); !opened) {
    return fail("open browser: " + opened.error().message());
  }
  TRY(auto redirect, wait_for_redirect(listener, cancel, times));
  if (!same_bytes(redirect.state, state)) return fail("OAuth state mismatch; aborting");

  auto http = http_client();
  if (!http) return fail("build http client");
  auto answer = client.request_token(*http, {{"grant_type", "authorization_code"},
                                             {"code", std::move(redirect.code)},
                                             {"redirect_uri", redirect_uri},
                                             {"code_verifier", verifier}});
  if (!answer) return fail(answer.error().context("exchange authorization code"));
  if (!answer->refresh_token) return fail("provider returned no refresh token");
  TRY(auto entry, keychain_entry(provider.account));
  if (auto written = entry.write(*answer->refresh_token); !written) {
    return fail(written.error().context("store refresh token in keychain"));
  }
  return std::move(answer->access_token);
}

}  // namespace quorvel::calendar
