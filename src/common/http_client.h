#pragma once
// One HTTP client wrapper over libcurl for every outside service: whole-request and stall time
// limits, a user agent, ranged reads, streamed bodies and cancellation. Error texts never carry
// the URL: some URLs (calendar feeds) are secrets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Whole-request limit; the client's own limit when unset.
  std::optional<std::chrono::milliseconds> timeout;
  // Fail when no byte arrives for this long.
  std::optional<std::chrono::seconds> stall_timeout;
  // Ask for the bytes from `first` on (a Range request).
  std::optional<std::uint64_t> range_from;
  // Keep at most this many bytes of the body and end the transfer there, as a success.
  std::optional<std::uint64_t> max_body;
  // Refuse a body longer than this: the transfer fails with "the answer is larger than N bytes",
  // before the first byte when the answer announces its length.
  std::optional<std::uint64_t> body_limit;
  // Compressed answers are decoded as they arrive. Off: nothing but the bytes as stored is asked
  // for, and an answer that is encoded all the same is refused before its body.
  bool decode_content = true;
  // Fail when fewer than bytes_per_second × window bytes arrive in any window of the transfer.
  struct MinRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::seconds window{0};
  };
  std::optional<MinRate> min_rate;
  bool follow_redirects = true;
  // Streams the body here instead of collecting it; returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_data;
  // Called once with the final response's status and headers (names in lower case) before its
  // first body byte, or after the transfer when the body is empty; returning false aborts.
  std::function<bool(long status, const HttpHeaders& headers)> on_head;
  // Polled during the transfer; true aborts it with the error "cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names in lower case
  std::string body;     // empty when streamed
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpClient {
 public:
  struct Options {
    std::optional<std::chrono::milliseconds> timeout;
    std::string user_agent;
  };

  HttpClient();
  explicit HttpClient(Options options);

  // Sends a request and waits for the whole answer. Any HTTP status is a response; only a
  // failure to get one (connection, time limit, cancellation) is an error.
  Result<HttpResponse> send(const HttpRequest& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The process-wide client for the maker's services: 20 s per request, user agent "quorvel/0.9.0".
const HttpClient& shared_http_client();

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);

// application/x-www-form-urlencoded decoding: "+" is a blank and percent escapes are decoded
// (a "%" without two hexadecimal digits stays as it is).
std::string form_decode(std::string_view text);
// A form body (or query) of the pairs in their order, names and values percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// An absolute URL taken apart as libcurl reads it; scheme and host in lower case.
struct UrlParts {
  std::string url;  // the whole address as libcurl writes it back
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;  // without the "?"
  bool credentials = false;          // carries a user name or password
  // The user name and password, percent-escapes decoded, and the address without them.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string url_without_credentials;
};
Result<UrlParts> parse_url(std::string_view url);
// A reference (a redirect's Location, absolute or relative) read against the address it came from.
Result<UrlParts> resolve_url(std::string_view base, std::string_view reference);

// The one rule for every address the program sends credentials to (a token, a client secret, a
// feed's secret address): https, or plain http to this machine (localhost, [::1] or an address in
// 127.0.0.0/8), where tests run their fake services. The host judged is the one libcurl's URL
// parser reads, the parser every request goes through, never a prefix of the text: so user
// information ("http://localhost:x@elsewhere/") cannot pass for the host. An address that carries
// a user name or password is refused outright. The errors name no part of the address:
// "the address is not a valid URL", "the address carries a user name or password", "the address
// has no host", "the address does not use https".
Result<UrlParts> check_service_url(std::string_view url);
// The same rule on an address already taken apart.
Result<void> check_service_address(const UrlParts& url);
bool acceptable_service_url(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), empty for codes without one.
std::string_view http_reason_phrase(long status);
// The error of an answer with a status from 400 to 599, as the common HTTP clients word it but
// without the address: "HTTP status client error (401 Unauthorized)" ("server error" from 500).
Error http_status_error(long status);

}  // namespace quorvel
