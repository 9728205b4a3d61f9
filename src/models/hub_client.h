#pragma once
// The Hugging Face hub's web API as the program uses it, without signing in: the per-command
// client, model-info records, the derived-models listing, the gating rule and ranged reads of
// files. Every request of one command goes through its one HubClient, which keeps at most a few
// requests in flight at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvel {

inline constexpr std::string_view kHubLogTarget = "quorvel_lib::hf_models";
inline constexpr std::string_view kHubUserAgent = "Quorvel/0.9.0";

// Settings, read from the environment on each call:
//   QUORVEL_HF_ENDPOINT      the hub's base address (default https://huggingface.co), no trailing "/"
//   QUORVEL_HF_WEB_DOMAIN    the host of the hub's web pages, whose links are accepted as input
//                            (default huggingface.co)
//   QUORVEL_HF_SHORT_DOMAIN  the hub's short link host (default hf.co)
//   QUORVEL_HF_TIMEOUT_MS    the limit of one request, from connecting to the end of its body (20000)
std::string hub_endpoint();
// Requests to the hub go only to https, or plain http to this machine (the program's one rule).
Result<void> check_hub_endpoint(std::string_view endpoint);
std::string hub_web_domain();
std::string hub_short_domain();
std::chrono::milliseconds hub_request_timeout();

// How many hub requests one command keeps in flight.
inline constexpr std::ptrdiff_t kHubRequestsInFlight = 8;
// The largest model-info record or listing read.
inline constexpr std::uint64_t kHubAnswerLimit = 64 << 20;

// Every hub address is built by these, from checked parts: the repository must be owner/name of
// letters, digits, "-", "_" and "."; a revision and every "/"-separated part of a file path must be
// non-empty, must not start with a dot (so no "." or ".."), and hold no backslash or control
// character. Each part is percent-encoded; a revision such as refs/pr/1 travels as one encoded
// part. What is refused never reaches the hub, so the file whose header was checked is the file
// that is downloaded.
// "/{repo}/resolve/{revision}/{file}"
Result<std::string> hub_file_path(std::string_view repo, std::string_view revision, std::string_view file);
// The same after the hub's base address.
Result<std::string> hub_file_url(std::string_view endpoint, std::string_view repo, std::string_view revision,
                                 std::string_view file);
// "/api/models/{repo}[/revision/{revision}]?blobs=true"
Result<std::string> hub_model_info_path(std::string_view repo, std::optional<std::string_view> revision);
// "/api/models?filter=base_model:{repo}&full=true&limit=100"
Result<std::string> hub_derived_models_path(std::string_view repo);

struct Sibling {
  std::string rfilename;
  std::optional<std::uint64_t> size;
  bool operator==(const Sibling&) const = default;
};

// The hub's model-info record.
struct ApiModel {
  std::string id;
  std::optional<std::string> sha;
  std::vector<std::string> tags;
  std::optional<json::Json> card_data;  // "cardData"
  std::optional<json::Json> config;
  std::vector<Sibling> siblings;
  json::Json gated;  // null when absent
  bool is_private = false;  // "private"
};

Result<void> read_value(const json::Json& v, Sibling& out);
Result<void> read_value(const json::Json& v, ApiModel& out);

// True when only signed-in users may download the files: anything but null or false.
bool is_gated(const ApiModel& info);

std::string no_public_model_text(std::string_view repo);
std::string gated_text(std::string_view repo);
std::string hub_status_text(long status);

class HubClient {
 public:
  // hub_client(): user agent "Quorvel/0.9.0", the request time limit, no credentials.
  static Result<HubClient> create();

  // One GET of the base address followed by `path` (from the address functions above), with the
  // request's other settings from `request`; waits for a free slot first.
  Result<HttpResponse> get(std::string_view path, HttpRequest request = {}) const;

 private:
  HubClient(std::string base, std::chrono::milliseconds timeout);
  std::string base_;
  HttpClient http_;
  std::shared_ptr<std::counting_semaphore<kHubRequestsInFlight>> slots_;
};

// The model info at a revision (or the default branch): nothing when the hub answers 401 or 404.
Result<std::optional<ApiModel>> fetch_model_info(const HubClient& client, std::string_view repo,
                                                 std::optional<std::string_view> revision);
// The models that name `repo_id` as their base model, at most 100, in the hub's order.
Result<std::vector<ApiModel>> list_derived_models(const HubClient& client, std::string_view repo_id);

// Bytes start … start + len − 1 of a hub file: nothing when the hub answers other than 2xx. A
// server that ignores the range is read no further than len bytes.
Result<std::optional<std::string>> fetch_range(const HubClient& client, std::string_view repo,
                                               std::string_view revision, std::string_view file,
                                               std::uint64_t start, std::uint64_t len);

}  // namespace quorvel
