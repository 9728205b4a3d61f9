#pragma once
// The OAuth connect flow of a native application (RFC 6749 section 4.1 with PKCE, RFC 7636 S256,
// RFC 8252 loopback redirect): the provider's authorisation page opens in the browser, a one-shot
// listener on 127.0.0.1 takes the redirect, the code is exchanged and the refresh token stored.
//
// The flow blocks its thread for up to the redirect deadline (five minutes) and watches the
// cancel flag between connections and while it reads one. The listener answers nothing but GET
// request lines of at most 8 KiB, each read within a time limit; the state and the PKCE verifier
// are fresh for every flow and the state must come back byte for byte. Nothing is logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/oauth.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::calendar {

// Opens a URL in the user's browser.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

struct RedirectResult {
  std::string code;
  std::string state;
};

struct RedirectTimes {
  // From the start of the wait; QUORVEL_OAUTH_TIMEOUT_S replaces the 300 s.
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  // How long one pass waits for a connection before it looks at the flag and the deadline again.
  std::chrono::milliseconds poll{200};
  // For the request line of one connection.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};
RedirectTimes redirect_times_from_env();

// A TCP listener on 127.0.0.1 at a port the system chooses.
class LoopbackListener {
 public:
  // "bind loopback redirect port" when no port can be had.
  static Result<LoopbackListener> bind();
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  LoopbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Waits for the browser's redirect: the first request carrying `code` and `state` ends it, one
// carrying `error` (and no code) fails it with "authorization failed: " and the value; every
// other request gets the success page and the wait goes on.
Result<RedirectResult> wait_for_redirect(LoopbackListener& listener, const std::atomic<bool>& cancel,
                                         const RedirectTimes& times = {});

// The first query parameter of `url` named exactly `name`, form-decoded.
std::optional<std::string> redirect_query_value(std::string_view url, std::string_view name);

// The page the browser is shown after the redirect.
std::string result_page(bool success);

// The whole flow; the access token of the code exchange, with the refresh token already stored.
Result<std::string> oauth_connect(const OAuthProvider& provider, const UrlOpener& open_url,
                                  const std::atomic<bool>& cancel, const RedirectTimes& times = redirect_times_from_env());

}  // namespace quorvel::calendar
