#pragma once
// OAuth 2.0 for the Google and Microsoft accounts: their static settings, the client built from
// them, token requests at the token endpoint (RFC 6749 sections 4.1.3, 5 and 6) and the access
// token cache each provider object holds.
//
// Refresh tokens live only in the credential store and are read for each refresh; access tokens
// live only in memory. No token reaches an error text or a log line. access_token() may be called
// from several threads: one refresh at a time runs per cache, and callers that find it running
// wait for its answer instead of sending their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::string_view kNoClientId =
    "no OAuth client id configured for this provider (set QUORVEL_*_CLIENT_ID at build time)";

struct OAuthProvider {
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  // Added to the authorisation request after the standard parameters, in order.
  std::vector<std::pair<std::string, std::string>> extra_params;
  // The credential-store account of the refresh token.
  std::string account;
};

// The two providers: build defaults, each replaceable by its environment variable
// (QUORVEL_GOOGLE_CLIENT_ID, QUORVEL_GOOGLE_CLIENT_SECRET, QUORVEL_GOOGLE_AUTH_URL,
// QUORVEL_GOOGLE_TOKEN_URL; QUORVEL_MICROSOFT_CLIENT_ID, QUORVEL_MICROSOFT_AUTH_URL,
// QUORVEL_MICROSOFT_TOKEN_URL). Read afresh on each call.
OAuthProvider google_oauth();
OAuthProvider microsoft_oauth();

struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
};

// A token endpoint's answer: the answer's text fields and a whole number of seconds; anything else
// is an unreadable answer. No token reaches an error text.
Result<TokenAnswer> read_token_answer(std::string_view body);
// The error of a refused token request (RFC 6749 section 5.2): only a code of the registered shape
// (lower-case letters and underscores) is kept, since descriptions, and servers that echo the
// request, could carry a token.
Error token_error(long status, std::string_view body);
// How long the answer's access token is used: `expires_in` held within a year, 55 minutes without it.
std::chrono::seconds token_lifetime(const TokenAnswer& answer);

class OAuthClient {
 public:
  // The authorisation URL: response_type, client_id, redirect_uri, scope, state, code_challenge
  // and code_challenge_method S256, then the provider's extra parameters.
  std::string authorize_url(std::string_view state, std::string_view code_challenge) const;
  // A POST of `fields` to the token endpoint with the client's authentication (HTTP Basic with a
  // client secret, else the form field client_id), answered as RFC 6749 section 5 says. An error
  // answer or an unreadable body fails with what the server said, never with a token.
  Result<TokenAnswer> request_token(const HttpClient& http, std::vector<std::pair<std::string, std::string>> fields) const;

  const OAuthProvider& provider() const { return provider_; }
  const std::optional<std::string>& redirect_uri() const { return redirect_uri_; }

 private:
  friend Result<OAuthClient> oauth_client(const OAuthProvider&, std::optional<std::string>);
  OAuthClient(OAuthProvider provider, std::optional<std::string> redirect_uri)
      : provider_(std::move(provider)), redirect_uri_(std::move(redirect_uri)) {}
  OAuthProvider provider_;
  std::optional<std::string> redirect_uri_;
};

// Fails with kNoClientId, or when an endpoint is no URL or is plain http to another machine.
Result<OAuthClient> oauth_client(const OAuthProvider& provider, std::optional<std::string> redirect_uri);
// The client of token requests: 30 s per request, no redirects followed.
Result<HttpClient> http_client();

// A provider object's access token and its expiry on the monotonic clock.
class AccessTokenCache {
 public:
  explicit AccessTokenCache(const Clock& clock = system_clock()) : clock_(clock) {}
  AccessTokenCache(const AccessTokenCache&) = delete;
  AccessTokenCache& operator=(const AccessTokenCache&) = delete;

 private:
  friend Result<std::string> access_token(AccessTokenCache&, const OAuthProvider&);
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point expiry_{};
  // The refresh under way, which later callers wait for.
  std::shared_future<Result<std::string>> refreshing_;
};

// The cached token while it has more than 60 s left; else a refresh-token grant with the refresh
// token read from the credential store. A new refresh token in the answer is stored before the
// new access token is used. A failed refresh leaves the cache and the stored token as they were.
Result<std::string> access_token(AccessTokenCache& cache, const OAuthProvider& provider);

}  // namespace quorvel::calendar
