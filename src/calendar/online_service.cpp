#include "calendar/online_service.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel::calendar {

Result<std::string> service_endpoint(const char* variable, std::string_view build_default) {
  const char* set = std::getenv(variable);
  std::string base = set != nullptr && *set != '\0' ? std::string(set) : std::string(build_default);
  while (base.ends_with('/')) base.pop_back();
  if (!acceptable_service_url(base)) {
    return failf("the calendar service address {} is neither https nor http to this machine", variable);
  }
  return base;
}

Result<std::string> bearer_header(std::string_view token) {
  const bool control = std::any_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (control) return fail("the access token holds characters that cannot be sent in a request");
  return "Bearer " + std::string(token);
}

Result<std::string> service_get(const std::string& url, HttpHeaders headers, std::string_view failure) {
  const HttpClient client(HttpClient::Options{kServiceRequestLimit, ""});
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  auto response = client.send(request);
  if (!response) return fail(response.error().context(std::string(failure)));
  if (response->status >= 400 && response->status <= 599) return fail(http_status_error(response->status));
  return std::move(response->body);
}

Error body_decoding_error(Error cause) { return cause.context("error decoding response body"); }

Result<json::Json> parse_service_body(std::string_view body, std::span<const ListedKeys> listed) {
  std::optional<std::string> repeated;
  auto parsed = json::parse_lenient(body, [&](const json::KeyPath& path, const std::string& key) {
    if (repeated) return;
    for (const auto& place : listed) {
      if (place.path == path && std::find(place.keys.begin(), place.keys.end(), key) != place.keys.end()) {
        repeated = key;
        return;
      }
    }
  });
  if (!parsed) return fail(body_decoding_error(parsed.error()));
  if (repeated) return fail(body_decoding_error(json::duplicate_field(*repeated)));
  return parsed;
}

}  // namespace quorvel::calendar
