#include "common/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

namespace quorvel {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  CURL* handle = nullptr;
  bool aborted_by_caller = false;
  bool body_limit_reached = false;
  // The body passed body_limit (or announced that it would).
  bool over_limit = false;
  std::uint64_t received = 0;
  // The Content-Encoding of an answer refused because decoding was off.
  std::optional<std::string> refused_encoding;
  // Minimum rate: the byte count at the start of the current window and when it began.
  bool too_slow = false;
  curl_off_t window_bytes = 0;
  std::chrono::steady_clock::time_point window_start;
  bool in_final_headers = true;
  bool head_reported = false;
  // Stall watch: the byte count last seen moving and when.
  bool stalled = false;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_activity;
};

// Checks the final response's head against the request's limits and hands it to the caller
// once; false when either refuses it.
bool report_head(Transfer* t) {
  if (t->head_reported) return true;
  t->head_reported = true;
  const HttpRequest& request = *t->request;
  if (!request.decode_content) {
    auto encoding = t->response->header("content-encoding");
    if (encoding && !encoding->empty() && *encoding != "identity") {
      t->refused_encoding = *encoding;
      return false;
    }
  }
  if (request.body_limit) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > *request.body_limit) {
      t->over_limit = true;
      return false;
    }
  }
  if (!request.on_head) return true;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  return request.on_head(status, t->response->headers);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // Bodies of redirects that are followed never reach here, so the first byte belongs to the
  // final response.
  if (!report_head(t)) {
    t->aborted_by_caller = true;
    return 0;
  }
  t->received += bytes;
  if (t->request->body_limit && t->received > *t->request->body_limit) {
    t->over_limit = true;
    return 0;
  }
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, bytes))) {
      t->aborted_by_caller = true;
      return 0;
    }
  } else if (t->request->max_body) {
    auto room = *t->request->max_body - t->response->body.size();
    t->response->body.append(data, static_cast<size_t>(std::min<std::uint64_t>(room, bytes)));
    if (bytes > room) {
      t->body_limit_reached = true;
      return 0;
    }
  } else {
    t->response->body.append(data, bytes);
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 100 Continue): keep only the last one's headers.
    t->response->headers.clear();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response->headers.emplace_back(std::move(name), std::string(value));
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load()) {
    t->aborted_by_caller = true;
    return 1;
  }
  // libcurl calls this at least once a second, also while nothing arrives. Its own low-speed
  // check averages over several seconds, so a fast transfer that stops dead would take longer
  // than the limit to be noticed.
  if (t->request->stall_timeout) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->last_bytes) {
      t->last_bytes = dlnow + ulnow;
      t->last_activity = now;
    } else if (now - t->last_activity >= *t->request->stall_timeout) {
      t->stalled = true;
      return 1;
    }
  }
  // A trickle that never stalls is judged over whole windows: each must bring its share.
  if (const auto& rate = t->request->min_rate) {
    auto now = std::chrono::steady_clock::now();
    if (now - t->window_start >= rate->window) {
      // Counts start again when a redirect is followed.
      const curl_off_t got = dlnow >= t->window_bytes ? dlnow - t->window_bytes : dlnow;
      if (static_cast<std::uint64_t>(got) < rate->bytes_per_second * static_cast<std::uint64_t>(rate->window.count())) {
        t->too_slow = true;
        return 1;
      }
      t->window_bytes = dlnow;
      t->window_start = now;
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : options_(std::move(options)) { global_init(); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not start an HTTP request");
  HttpResponse response;
  CURL* h = curl.get();
  Transfer transfer{&request, &response, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Transparent decoding would let a small compressed answer grow without bound.
  if (request.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // libcurl trusts its built-in bundle and ignores the variables through which programs built on
  // OpenSSL are pointed at other authorities (a company's, a test's).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  auto timeout = request.timeout ? request.timeout : options_.timeout;
  if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  transfer.last_activity = std::chrono::steady_clock::now();
  transfer.window_start = transfer.last_activity;
  if (request.range_from) {
    std::string range = fmt::format("{}-", *request.range_from);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "DELETE" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  struct curl_slist* headers = nullptr;
  bool asks_encoding = false;
  for (const auto& [k, v] : request.headers) {
    asks_encoding = asks_encoding || ascii_iequal(k, "accept-encoding");
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  if (!request.decode_content && !asks_encoding) headers = curl_slist_append(headers, "Accept-Encoding: identity");
  // Large bodies must not wait for a "100 Continue" the server may never send.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // A body cut at max_body ended the transfer on purpose.
  if (rc == CURLE_WRITE_ERROR && transfer.body_limit_reached) rc = CURLE_OK;
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    if (transfer.stalled) return fail("the transfer stalled");
    if (transfer.too_slow) {
      return failf("the transfer is too slow (less than {} bytes a second for {} s)",
                   request.min_rate->bytes_per_second, request.min_rate->window.count());
    }
    if (transfer.refused_encoding) {
      return failf("the answer came encoded as {}, which was not asked for", *transfer.refused_encoding);
    }
    if (transfer.over_limit) {
      const std::uint64_t limit = *request.body_limit;
      if (limit % (1 << 20) == 0) return failf("the answer is larger than {} MiB", limit >> 20);
      return failf("the answer is larger than {} bytes", limit);
    }
    if (transfer.aborted_by_caller) {
      if (request.cancel && request.cancel->load()) return fail("cancelled");
      return fail("the transfer was stopped by its reader");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail("the request timed out");
    // libcurl's own error buffer can name the host or the URL; its code's text does not.
    return failf("HTTP request failed: {}", curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.effective_url = url;
  // An empty body still has a head; a refusal here has nothing left to abort.
  (void)report_head(&transfer);
  return response;
}

const HttpClient& shared_http_client() {
  static const HttpClient client(HttpClient::Options{std::chrono::seconds(20), "quorvel/0.9.0"});
  return client;
}

std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(name);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

namespace {

Result<UrlParts> parse_url_against(std::string_view base, std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) throw std::bad_alloc();
  const auto set = [&](std::string_view text) -> Result<void> {
    if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return fail(curl_url_strerror(rc));
    }
    return {};
  };
  // A second URL set on a handle is read relative to the first.
  if (!base.empty()) TRY_VOID(set(base));
  TRY_VOID(set(url));
  const auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  UrlParts parts;
  parts.url = part(CURLUPART_URL).value_or("");
  parts.scheme = lower(part(CURLUPART_SCHEME).value_or(""));
  parts.host = lower(part(CURLUPART_HOST).value_or(""));
  parts.path = part(CURLUPART_PATH).value_or("/");
  parts.query = part(CURLUPART_QUERY);
  parts.user = part(CURLUPART_USER, CURLU_URLDECODE);
  parts.password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  parts.credentials = parts.user.has_value() || parts.password.has_value();
  parts.url_without_credentials = parts.url;
  if (parts.credentials) {
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    parts.url_without_credentials = part(CURLUPART_URL).value_or("");
  }
  return parts;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) { return parse_url_against({}, url); }

Result<UrlParts> resolve_url(std::string_view base, std::string_view reference) {
  return parse_url_against(base, reference);
}

namespace {

// A name that stays on this machine: localhost, ::1 or an IPv4 address in 127.0.0.0/8 written as
// an address ("127.0.0.1.example.com" is a name anyone may own).
bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Result<void> check_service_address(const UrlParts& url) {
  if (url.credentials) return fail("the address carries a user name or password");
  if (url.host.empty()) return fail("the address has no host");
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && loopback_host(url.host)) return {};
  return fail("the address does not use https");
}

Result<UrlParts> check_service_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return fail("the address is not a valid URL");
  TRY_VOID(check_service_address(*parsed));
  return parsed;
}

bool acceptable_service_url(std::string_view url) { return check_service_url(url).has_value(); }

Error http_status_error(long status) {
  const std::string_view reason = http_reason_phrase(status);
  return Error(fmt::format("HTTP status {} error ({}{}{})", status < 500 ? "client" : "server", status,
                           reason.empty() ? "" : " ", reason));
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace quorvel
