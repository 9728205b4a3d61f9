#pragma once
// Installing a speech model from the hub: the sizes of all its files first, then each file
// streamed into "<name>.download" and renamed once its byte count is complete. A transfer never
// writes past the length announced for it. One installation
// runs per model main path; a second caller joins it, sees its progress and gets its outcome.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/event_sink.h"
#include "common/http_client.h"
#include "common/result.h"
#include "models/conversion_install.h"
#include "models/model.h"

namespace quorvel {

struct DownloadProgress {
  enum class Total { NotReported, Unknown, Known };
  std::uint64_t downloaded = 0;
  Total total_state = Total::NotReported;
  std::uint64_t total = 0;
  // Absent while the installation runs; then the main path, or the error with its causes.
  std::optional<std::variant<std::filesystem::path, std::string>> outcome;
};

// The latest progress of one installation: one writer, any number of readers that wake on each
// change. Only the newest value is kept.
class InstallWatch {
 public:
  struct Snapshot {
    DownloadProgress value;
    std::uint64_t version = 0;
    bool sender_alive = true;
  };

  void publish(std::uint64_t downloaded, bool total_known, std::uint64_t total);
  void finish(std::variant<std::filesystem::path, std::string> outcome);
  // The writer is gone; readers learn it on their next wait.
  void close();

  Snapshot snapshot() const;
  // Waits until the version passes `seen`, the writer goes away, or `cancel` is raised.
  Snapshot wait_change(std::uint64_t seen, const std::atomic<bool>* cancel) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DownloadProgress value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
};

// The step that builds the ggml file of a model converted on this device from its downloaded
// checkpoint, publishing its progress as bytes on top of the download pass's.
using ConversionStep = std::function<Result<void>(const ConversionHandoff&, const PublishFetched&)>;

struct InstallOptions {
  // Scheme and host of the hub, no trailing "/".
  std::string hub_endpoint = "https://huggingface.co";
  // A transfer that receives nothing for this long fails.
  std::chrono::seconds stall_limit{30};
  // A transfer that brings less than this over a whole window fails: a trickle that never stalls
  // would hold every caller of the installation.
  HttpRequest::MinRate min_rate{1024, std::chrono::seconds(60)};
  ConversionStep convert = convert_downloaded_checkpoint;
  // Raised by the caller that leads: the installation stops without an outcome, and callers that
  // joined it start over. Raised by a caller that joined: that caller stops waiting.
  const std::atomic<bool>* cancel = nullptr;
};

// The hub's base address (hub_endpoint), the stall limit from QUORVEL_HF_STALL_SECS and the
// minimum rate from QUORVEL_HF_MIN_RATE (bytes a second) and QUORVEL_HF_MIN_RATE_SECS (the
// window), each with its default when unset or unreadable.
InstallOptions install_options_from_env();

// The revision an installation takes the files from: the custom part's, else "main".
std::string install_revision(const Model& model);
// A Content-Length value as the size pass counts it: visible ASCII, decimal with an optional
// leading "+", within 64 bits; zero only when `allow_zero`.
std::optional<std::uint64_t> parse_content_length(std::string_view text, bool allow_zero);

// The installation itself, writing its progress and, unless cancelled, its outcome to `watch`.
Result<std::filesystem::path> run_model_install(const std::filesystem::path& data_dir,
                                                const Model& model, InstallWatch& watch,
                                                const InstallOptions& options);

// The routine every caller goes through: leads a new installation or joins the one running for
// the model's main path, emitting "model:progress" to `events` (when given) as the counts change.
// The leader gets the installation's own error; a caller that joined gets the error text with
// its causes.
Result<std::filesystem::path> model_download_task(EventSink* events,
                                                  const std::filesystem::path& data_dir,
                                                  const Model& model, const InstallOptions& options);

// The payload of "model:progress".
json::Json progress_json(std::string_view name, const DownloadProgress& progress);

}  // namespace quorvel
