#pragma once
// The work behind the model commands: list_models, model_downloaded, delete_model,
// download_model, benchmark_model and transcription_speed. Each takes what the page sends and
// answers a value or an error whose message is the page's rejection text. The shell supplies the
// settings, the events and the usage statistics through ModelCommandLinks.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings/config.h"
#include "common/clock.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "models/model_install.h"
#include "models/speed_result.h"
#include "models/speed_test.h"

namespace quorvel {

// Where a download was started from; only the usage events tell them apart.
enum class DownloadSource { Onboarding, Settings };
// "onboarding" or "settings"; any other value is refused.
Result<void> read_value(const json::Json& v, DownloadSource& out);

// What the model commands use of usage statistics. Each may be left empty.
struct ModelUsage {
  // True while the user allows usage statistics.
  std::function<bool()> sharing;
  // Queues one usage event, given in its written form (its name under "name").
  std::function<void(const json::Json& event)> record_event;
  // The id of the onboarding run in progress, if one is.
  std::function<std::optional<std::string>()> current_onboarding_id;
  // Adds one to today's "model_benchmarks" counter (which counts only while sharing is on).
  std::function<void()> count_benchmark;
};

struct ModelCommandLinks {
  // The data folder of the running program.
  std::filesystem::path data_dir;
  // Makes sure the data folder exists before a download; creates `data_dir` when left empty.
  std::function<Result<std::filesystem::path>()> ensure_data_dir;
  // A copy of the live settings, taken under the config lock.
  std::function<Config()> read_config;
  // Under the config lock: applies the change to the live settings and saves config.json; the
  // change stays in memory when the save fails.
  std::function<Result<void>(const std::function<void(Config&)>&)> change_config;
  std::shared_ptr<EventSink> events;
  ModelUsage usage;
  // The live transcription speed; nothing before the audio threads start or the first call.
  std::function<std::optional<SpeedResult>()> live_speed;
  InstallOptions install = install_options_from_env();
  SpeedTestOptions speed_test = speed_test_options_from_env();
  const Clock* clock = &system_clock();
};

class ModelCommands {
 public:
  explicit ModelCommands(ModelCommandLinks links);

  // list_models: the catalogue, then the custom models.
  json::Json list_models() const;
  // model_downloaded
  Result<bool> model_downloaded(const std::string& name) const;
  // delete_model; refuses the selected model.
  Result<void> delete_model(const std::string& name);
  // download_model: the model's main path. Blocks until the installation ends. A failure is
  // logged with all its causes; its message carries the first of them.
  Result<std::filesystem::path> download_model(const std::string& name, std::optional<DownloadSource> source);
  // benchmark_model. Blocks until the speed test ends.
  Result<SpeedResult> benchmark_model(const std::string& name);
  // transcription_speed: the figures, or null.
  json::Json transcription_speed() const;
  // Loads a model in the speed test's child and ends it once loaded (trial_load_model).
  Result<void> trial_load(Engine engine, const std::filesystem::path& path) const;

 private:
  Result<Model> find(const std::string& name) const;
  void record(const json::Json& event) const;

  ModelCommandLinks links_;
};

}  // namespace quorvel
