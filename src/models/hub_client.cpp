#include "models/hub_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "common/env.h"

namespace quorvel {
namespace {

using json::field;
using json::Json;
using json::Presence;

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// The status error of a listing, naming the status and the address as HTTP clients word it.
Error status_error(long status, const std::string& url) {
  return Error(fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", status, url));
}

Result<Json> parse_body(const std::string& body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error().context("error decoding response body"));
  return parsed;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// One "/"-separated part of a repository path or revision: not empty, not starting with a dot
// (which also rules out "." and ".."), no backslash and no control character.
bool plain_part(std::string_view part) {
  if (part.empty() || part.front() == '.') return false;
  return std::none_of(part.begin(), part.end(),
                      [](char c) { return c == '\\' || is_control(static_cast<unsigned char>(c)); });
}

bool plain_path(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    if (!plain_part(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool repo_name_part(std::string_view part) {
  return plain_part(part) && std::all_of(part.begin(), part.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
         });
}

// Percent-encodes each "/"-separated part and keeps the separators.
std::string encode_path(std::string_view path) {
  std::string out;
  while (true) {
    auto slash = path.find('/');
    out += url_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

Result<std::string> checked_repo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos || !repo_name_part(repo.substr(0, slash)) ||
      !repo_name_part(repo.substr(slash + 1))) {
    return failf("the hub repository \"{}\" is not allowed", repo);
  }
  return encode_path(repo);
}

Result<std::string> checked_revision(std::string_view revision) {
  if (!plain_path(revision)) return failf("the hub revision \"{}\" is not allowed", revision);
  return url_encode(revision);
}

}  // namespace

Result<std::string> hub_file_path(std::string_view repo, std::string_view revision, std::string_view file) {
  TRY(auto r, checked_repo(repo));
  TRY(auto rev, checked_revision(revision));
  if (!plain_path(file)) return failf("the hub file name \"{}\" is not allowed", file);
  return fmt::format("/{}/resolve/{}/{}", r, rev, encode_path(file));
}

Result<void> check_hub_endpoint(std::string_view endpoint) {
  if (!acceptable_service_url(endpoint)) {
    return fail("the model hub address QUORVEL_HF_ENDPOINT is neither https nor http to this machine");
  }
  return {};
}

Result<std::string> hub_file_url(std::string_view endpoint, std::string_view repo, std::string_view revision,
                                 std::string_view file) {
  TRY_VOID(check_hub_endpoint(endpoint));
  TRY(auto path, hub_file_path(repo, revision, file));
  return std::string(endpoint) + path;
}

Result<std::string> hub_model_info_path(std::string_view repo, std::optional<std::string_view> revision) {
  TRY(auto r, checked_repo(repo));
  if (!revision) return fmt::format("/api/models/{}?blobs=true", r);
  TRY(auto rev, checked_revision(*revision));
  return fmt::format("/api/models/{}/revision/{}?blobs=true", r, rev);
}

Result<std::string> hub_derived_models_path(std::string_view repo) {
  TRY(auto r, checked_repo(repo));
  return fmt::format("/api/models?filter=base_model:{}&full=true&limit=100", r);
}

std::string hub_endpoint() {
  auto base = env_or("QUORVEL_HF_ENDPOINT", "https://huggingface.co");
  while (base.ends_with('/')) base.pop_back();
  return base;
}
std::string hub_web_domain() { return env_or("QUORVEL_HF_WEB_DOMAIN", "huggingface.co"); }
std::string hub_short_domain() { return env_or("QUORVEL_HF_SHORT_DOMAIN", "hf.co"); }
std::chrono::milliseconds hub_request_timeout() {
  auto ms = env_whole_number("QUORVEL_HF_TIMEOUT_MS", 86'400'000, kHubLogTarget);
  return ms ? std::chrono::milliseconds(*ms) : std::chrono::milliseconds(20'000);
}

Result<void> read_value(const Json& v, Sibling& out) {
  Sibling s;
  TRY_VOID(json::read_struct<Sibling>(
      v, "Sibling", {field("rfilename", &Sibling::rfilename, Presence::Required), field("size", &Sibling::size)}, s));
  out = std::move(s);
  return {};
}

Result<void> read_value(const Json& v, ApiModel& out) {
  using Reader = std::function<Result<void>(ApiModel&, const Json&)>;
  auto any_or_absent = [](std::optional<Json> ApiModel::*member) -> Reader {
    return [member](ApiModel& m, const Json& value) -> Result<void> {
      if (value.is_null()) {
        (m.*member).reset();
      } else {
        m.*member = value;
      }
      return {};
    };
  };
  ApiModel m;
  TRY_VOID(json::read_struct<ApiModel>(
      v, "ApiModel",
      {field("id", &ApiModel::id, Presence::Required), field("sha", &ApiModel::sha), field("tags", &ApiModel::tags),
       field<ApiModel>("cardData", any_or_absent(&ApiModel::card_data)),
       field<ApiModel>("config", any_or_absent(&ApiModel::config)), field("siblings", &ApiModel::siblings),
       field<ApiModel>("gated", Reader([](ApiModel& a, const Json& value) -> Result<void> {
                         a.gated = value;
                         return {};
                       })),
       field("private", &ApiModel::is_private)},
      m));
  out = std::move(m);
  return {};
}

bool is_gated(const ApiModel& info) { return !(info.gated.is_null() || info.gated == Json(false)); }

std::string no_public_model_text(std::string_view repo) {
  return fmt::format("Hugging Face has no public model called {}", repo);
}
std::string gated_text(std::string_view repo) {
  return fmt::format("{} can only be downloaded by people signed in to Hugging Face, which Quorvel doesn't do", repo);
}
std::string hub_status_text(long status) { return fmt::format("Hugging Face answered HTTP {}", status); }

HubClient::HubClient(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)),
      http_(HttpClient::Options{timeout, std::string(kHubUserAgent)}),
      slots_(std::make_shared<std::counting_semaphore<kHubRequestsInFlight>>(kHubRequestsInFlight)) {}

Result<HubClient> HubClient::create() {
  std::string endpoint = hub_endpoint();
  TRY_VOID(check_hub_endpoint(endpoint));
  return HubClient(std::move(endpoint), hub_request_timeout());
}

Result<HttpResponse> HubClient::get(std::string_view path, HttpRequest request) const {
  request.method = "GET";
  request.url = base_ + std::string(path);
  struct Slot {
    std::counting_semaphore<kHubRequestsInFlight>& slots;
    explicit Slot(std::counting_semaphore<kHubRequestsInFlight>& s) : slots(s) { slots.acquire(); }
    ~Slot() { slots.release(); }
  } slot(*slots_);
  return http_.send(request);
}

Result<std::optional<ApiModel>> fetch_model_info(const HubClient& client, std::string_view repo,
                                                 std::optional<std::string_view> revision) {
  TRY(auto path, hub_model_info_path(repo, revision));
  TRY(auto response, client.get(path, {.body_limit = kHubAnswerLimit}));
  if (response.status == 401 || response.status == 404) return std::optional<ApiModel>();
  if (!response.ok()) return fail(hub_status_text(response.status));
  TRY(auto body, parse_body(response.body));
  ApiModel info;
  if (auto r = read_value(body, info); !r) return fail(r.error().context("error decoding response body"));
  return std::optional<ApiModel>(std::move(info));
}

Result<std::vector<ApiModel>> list_derived_models(const HubClient& client, std::string_view repo_id) {
  TRY(auto path, hub_derived_models_path(repo_id));
  TRY(auto response, client.get(path, {.body_limit = kHubAnswerLimit}));
  if (response.status >= 400 && response.status <= 599) {
    return fail(status_error(response.status, response.effective_url));
  }
  TRY(auto body, parse_body(response.body));
  std::vector<ApiModel> models;
  if (auto r = json::read_value(body, models); !r) return fail(r.error().context("error decoding response body"));
  return models;
}

Result<std::optional<std::string>> fetch_range(const HubClient& client, std::string_view repo,
                                               std::string_view revision, std::string_view file,
                                               std::uint64_t start, std::uint64_t len) {
  if (len == 0) return std::optional<std::string>(std::string());
  TRY(auto path, hub_file_path(repo, revision, file));
  // Ranges are of the file's own bytes: an encoded answer would check other bytes than those stored.
  HttpRequest request{.headers = {{"Range", fmt::format("bytes={}-{}", start, start + len - 1)}}, .max_body = len,
                      .decode_content = false};
  TRY(auto response, client.get(path, std::move(request)));
  if (!response.ok()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(response.body));
}

}  // namespace quorvel
