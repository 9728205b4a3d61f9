#pragma once
// What the Google and Microsoft providers share: where their services are, one authorised GET, and
// the reading of the services' JSON bodies.
//
// Each GET uses an HTTP client of its own with a 30-second limit and is never retried. Error texts
// carry neither the access token nor the address.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::chrono::seconds kServiceRequestLimit{30};

// A service's base address, scheme and host without a trailing "/": the environment variable
// `variable` when it is set, else the build's default. Refused unless it is https, or plain http to
// this machine.
Result<std::string> service_endpoint(const char* variable, std::string_view build_default);

// "Bearer <token>". A token that would break out of its header line (a control character) is
// refused, without being repeated.
Result<std::string> bearer_header(std::string_view token);


// One GET. A failure to send it or to receive the answer is `failure` over the client's error; a
// status from 400 to 599 is http_status_error; any other answer gives its body.
Result<std::string> service_get(const std::string& url, HttpHeaders headers, std::string_view failure);

// Where a record of a service's body lives and the keys it reads there. The path is the one
// json::parse_lenient reports: the keys of the enclosing objects, an empty entry for an array
// element.
struct ListedKeys {
  json::KeyPath path;
  std::vector<std::string_view> keys;
};

// Parses a body whose records skip the keys they do not list: a repeated key keeps its last value,
// except that a listed key repeated in its record fails the body. Errors read "error decoding
// response body" over the reader's text.
Result<json::Json> parse_service_body(std::string_view body, std::span<const ListedKeys> listed);
Error body_decoding_error(Error cause);

// A record read by its field table into `out`, which keeps its value when the record is refused.
template <typename S>
Result<void> read_record(const json::Json& v, std::string_view name, std::initializer_list<json::FieldSpec<S>> fields,
                         S& out) {
  S record;
  TRY_VOID(json::read_struct<S>(v, name, fields, record));
  out = std::move(record);
  return {};
}

}  // namespace quorvel::calendar
