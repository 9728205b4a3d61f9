#include "calendar/oauth.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "calendar/keychain.h"
#include "common/digest.h"
#include "common/json.h"

#ifndef QUORVEL_GOOGLE_CLIENT_ID
#define QUORVEL_GOOGLE_CLIENT_ID ""
#endif
#ifndef QUORVEL_GOOGLE_CLIENT_SECRET
#define QUORVEL_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef QUORVEL_MICROSOFT_CLIENT_ID
#define QUORVEL_MICROSOFT_CLIENT_ID ""
#endif

namespace quorvel::calendar {

namespace {

using json::Json;

constexpr std::chrono::seconds kTokenRequestTimeout{30};
constexpr std::chrono::seconds kRefreshMargin{60};
constexpr std::chrono::seconds kDefaultLifetime{3300};
constexpr std::chrono::seconds kLongestLifetime{std::chrono::hours(24 * 366)};
constexpr std::uint64_t kTokenAnswerLimit = 1 << 20;

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

Result<void> check_endpoint(const std::string& url) {
  TRY_VOID(parse_url(url));
  if (!acceptable_service_url(url)) return fail("an OAuth endpoint must be https (plain http only to this machine)");
  return {};
}

}  // namespace

Result<TokenAnswer> read_token_answer(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail("the token answer is not a JSON object");
  const Json& j = *parsed;
  const auto text = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return failf("the token answer's {} is not text", key);
    return std::optional<std::string>(it->get<std::string>());
  };
  TokenAnswer answer;
  TRY(auto access, text("access_token"));
  if (!access || access->empty()) return fail("the token answer has no access_token");
  answer.access_token = std::move(*access);
  // RFC 6749 section 5.1: token_type is required, and a token of a type the client does not
  // understand must not be used.
  TRY(auto type, text("token_type"));
  if (!type) return fail("the token answer has no token_type");
  std::string lower = *type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "bearer") return failf("the token answer's token_type {} is not bearer", *type);
  answer.token_type = std::move(*type);
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned() || it->is_number_integer()) {
      answer.expires_in = it->get<std::int64_t>();
    } else if (it->is_number_float() && it->get<double>() >= 0 && it->get<double>() < 1e12) {
      answer.expires_in = static_cast<std::int64_t>(it->get<double>());
    } else {
      return fail("the token answer's expires_in is not a number of seconds");
    }
  }
  TRY(answer.refresh_token, text("refresh_token"));
  return answer;
}

Error token_error(long status, std::string_view body) {
  if (auto parsed = json::parse_strict(body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
      const std::string code = it->get<std::string>();
      const bool plain = !code.empty() && code.size() <= 64 &&
                         std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
      if (plain) return Error(fmt::format("the token endpoint answered {} (HTTP {})", code, status));
    }
  }
  return Error(fmt::format("the token endpoint answered HTTP {}", status));
}

std::chrono::seconds token_lifetime(const TokenAnswer& answer) {
  if (!answer.expires_in) return kDefaultLifetime;
  // A server may say anything; a year is longer than any access token lives, and keeps the expiry
  // within the clock's range.
  return std::chrono::seconds(std::clamp<std::int64_t>(*answer.expires_in, 0, kLongestLifetime.count()));
}

OAuthProvider google_oauth() {
  OAuthProvider p;
  p.authorize_endpoint = setting("QUORVEL_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/v2/auth");
  p.token_endpoint = setting("QUORVEL_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
  p.client_id = setting("QUORVEL_GOOGLE_CLIENT_ID", QUORVEL_GOOGLE_CLIENT_ID);
  p.client_secret = setting("QUORVEL_GOOGLE_CLIENT_SECRET", QUORVEL_GOOGLE_CLIENT_SECRET);
  p.scopes = {"https://www.googleapis.com/auth/calendar.readonly"};
  p.extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  p.account = std::string(kGoogleAccount);
  return p;
}

OAuthProvider microsoft_oauth() {
  OAuthProvider p;
  p.authorize_endpoint =
      setting("QUORVEL_MICROSOFT_AUTH_URL", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
  p.token_endpoint = setting("QUORVEL_MICROSOFT_TOKEN_URL", "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  p.client_id = setting("QUORVEL_MICROSOFT_CLIENT_ID", QUORVEL_MICROSOFT_CLIENT_ID);
  p.scopes = {"https://graph.microsoft.com/Calendars.Read", "offline_access"};
  p.account = std::string(kMicrosoftAccount);
  return p;
}

Result<OAuthClient> oauth_client(const OAuthProvider& provider, std::optional<std::string> redirect_uri) {
  if (provider.client_id.empty()) return fail(std::string(kNoClientId));
  TRY_VOID(check_endpoint(provider.authorize_endpoint));
  TRY_VOID(check_endpoint(provider.token_endpoint));
  OAuthProvider p = provider;
  if (p.client_secret && p.client_secret->empty()) p.client_secret.reset();
  return OAuthClient(std::move(p), std::move(redirect_uri));
}

std::string OAuthClient::authorize_url(std::string_view state, std::string_view code_challenge) const {
  std::string scope;
  for (const auto& s : provider_.scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<std::pair<std::string, std::string>> query{
      {"response_type", "code"},
      {"client_id", provider_.client_id},
      {"redirect_uri", redirect_uri_.value_or("")},
      {"scope", scope},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
  };
  if (!redirect_uri_) query.erase(query.begin() + 2);
  query.insert(query.end(), provider_.extra_params.begin(), provider_.extra_params.end());
  const char joiner = provider_.authorize_endpoint.find('?') == std::string::npos ? '?' : '&';
  return provider_.authorize_endpoint + joiner + form_encode(query);
}

Result<TokenAnswer> OAuthClient::request_token(const HttpClient& http,
                                               std::vector<std::pair<std::string, std::string>> fields) const {
  HttpRequest request;
  request.method = "POST";
  request.url = provider_.token_endpoint;
  request.follow_redirects = false;
  request.body_limit = kTokenAnswerLimit;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (provider_.client_secret) {
    // RFC 6749 section 2.3.1: each part form-encoded before they are joined.
    const std::string pair = url_encode(provider_.client_id) + ":" + url_encode(*provider_.client_secret);
    request.headers.emplace_back("Authorization", "Basic " + base64_encode(pair));
  } else {
    fields.emplace_back("client_id", provider_.client_id);
  }
  request.body = form_encode(fields);
  TRY(HttpResponse response, http.send(request));
  if (!response.ok()) return fail(token_error(response.status, response.body));
  return read_token_answer(response.body);
}

Result<HttpClient> http_client() {
  HttpClient::Options options;
  options.timeout = kTokenRequestTimeout;
  options.user_agent = shared_http_client().options().user_agent;
  return HttpClient(std::move(options));
}

namespace {

// The refresh-token grant; on success the new token and its expiry, for the cache.
Result<std::string> refresh(const OAuthProvider& provider, std::optional<std::string>& token,
                            std::chrono::steady_clock::time_point& expiry, const Clock& clock) {
  TRY(auto stored, keychain_read(provider.account));
  if (!stored) return fail("not connected: no refresh token stored");
  TRY(auto client, oauth_client(provider, std::nullopt));
  auto http = http_client();
  if (!http) return fail("build http client");
  auto answer = client.request_token(*http, {{"grant_type", "refresh_token"}, {"refresh_token", std::move(*stored)}});
  if (!answer) return fail(answer.error().context("refresh access token"));
  if (answer->refresh_token) {
    TRY(auto entry, keychain_entry(provider.account));
    if (auto written = entry.write(*answer->refresh_token); !written) {
      return fail(written.error().context("store rotated refresh token"));
    }
  }
  token = answer->access_token;
  expiry = clock.monotonic() + token_lifetime(*answer);
  return std::move(answer->access_token);
}

}  // namespace

Result<std::string> access_token(AccessTokenCache& cache, const OAuthProvider& provider) {
  std::promise<Result<std::string>> promise;
  std::shared_future<Result<std::string>> running;
  {
    std::lock_guard lock(cache.mutex_);
    if (cache.token_ && cache.clock_.monotonic() + kRefreshMargin < cache.expiry_) return *cache.token_;
    if (cache.refreshing_.valid()) {
      running = cache.refreshing_;
    } else {
      cache.refreshing_ = promise.get_future().share();
    }
  }
  if (running.valid()) return running.get();

  std::optional<std::string> token;
  std::chrono::steady_clock::time_point expiry{};
  // Whatever happens, the waiters get an answer and the next caller may refresh again.
  Result<std::string> answer = [&]() -> Result<std::string> {
    try {
      return refresh(provider, token, expiry, cache.clock_);
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("refresh access token"));
    }
  }();
  {
    std::lock_guard lock(cache.mutex_);
    if (token) {
      cache.token_ = std::move(token);
      cache.expiry_ = expiry;
    }
    cache.refreshing_ = {};
  }
  promise.set_value(answer);
  return answer;
}

}  // namespace quorvel::calendar
