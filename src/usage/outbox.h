#pragma once
// The outbox: usage events waiting for the usage service, one line each in usage-outbox.jsonl of
// the data folder, {"at_ms":…,"event":{…}}. Lines are written ASCII-only and read one by one: a
// damaged line is skipped (and gone at the next rewrite) without hiding the others. Every
// operation runs under the outbox's own lock; rewrites go through usage-outbox.jsonl.tmp and a
// rename, so a crash leaves either the old or the new file. At most 500 readable lines are kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvel::usage {

inline constexpr const char* kOutboxFile = "usage-outbox.jsonl";

struct OutboxLine {
  std::uint64_t at_ms = 0;
  json::Json event;
};
// One line of the file without its line break; nothing when it is not a readable line.
std::optional<OutboxLine> parse_outbox_line(std::string_view text);
std::string outbox_line_text(const OutboxLine& line);

struct OutboxBatch {
  std::vector<json::Json> events;  // each with "ago_s" appended
  std::size_t taken = 0;
};

// A failure of the outbox file, logged once for each state: the same failure again (every
// minute, of a file made read-only) stays quiet until that operation succeeds or fails otherwise.
class OutboxWarnings {
 public:
  // Logs "{what}: {error}" unless the last failure of `what` said the same.
  void failed(std::string_view target, std::string_view what, const Error& error);
  void succeeded(std::string_view what);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> last_;
};

class Outbox {
 public:
  static constexpr std::size_t kCap = 500;
  static constexpr std::size_t kBatch = 50;

  explicit Outbox(std::filesystem::path file) : file_(std::move(file)) {}

  Result<void> append(std::uint64_t at_ms, json::Json event);
  std::size_t size() const;
  OutboxBatch take_batch(std::uint64_t now_ms) const;
  // Removes the lines whose event "id" is among the events' ids.
  Result<void> remove_sent(const std::vector<json::Json>& events);
  // Deletes the file; failures other than its absence are logged.
  void remove_file();
  std::vector<OutboxLine> read_all() const;

  const std::filesystem::path& path() const { return file_; }
  OutboxWarnings& warnings() { return warnings_; }

 private:
  std::vector<OutboxLine> read_all_locked() const;
  Result<void> rewrite_locked(const std::vector<OutboxLine>& lines);
  void delete_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  OutboxWarnings warnings_;
};

// Delivers a batch of events to the usage service.
class UsageUploader {
 public:
  virtual ~UsageUploader() = default;
  // An error is one sentence: "usage request answered 503 Service Unavailable", "usage request failed: …".
  // `cancel`, when set while the request is under way, ends it at once as a failure.
  virtual Result<void> send(const std::vector<json::Json>& events, std::chrono::milliseconds limit,
                            const std::atomic<bool>* cancel = nullptr) = 0;
};

// Where the usage service is and how the installation signs its requests.
struct UsageServiceSettings {
  std::string base_url;  // ends in "/api"; the request goes to base_url + "/usage"
  std::string token;     // "<part one>.<part two>"
};
// QUORVEL_USAGE_BASE_URL and QUORVEL_USAGE_TOKEN. Nothing when no base address is set, or when it
// is neither https nor http to a loopback host (the reason is logged once).
std::optional<UsageServiceSettings> usage_service_from_env();

// The POST of a batch to the usage service: {"events":[…]} with a bearer token; no redirect is
// followed, and neither the token nor the address ever reaches an error text.
std::shared_ptr<UsageUploader> http_uploader(UsageServiceSettings settings);

}  // namespace quorvel::usage
