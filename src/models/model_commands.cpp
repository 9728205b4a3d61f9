#include "models/model_commands.h"

#include <algorithm>

#include "common/files.h"
#include "common/log.h"
#include "models/model_catalog.h"

namespace quorvel {

namespace {

constexpr std::string_view kModelCommandsLog = "quorvel_lib::model_catalog";

json::Json download_event(std::string_view event, const Model& model, std::optional<DownloadSource> source,
                          const std::optional<std::string>& onboarding_id) {
  json::Json out = json::Json::object();
  out["name"] = event;
  out["model"] = usage_model_name(model.name);
  out["engine"] = engine_name(model.engine);
  out["source"] = source == DownloadSource::Onboarding ? "onboarding" : "settings";
  if (onboarding_id) out["onboarding_id"] = *onboarding_id;
  return out;
}

// The page shows one line, the error's own message: a context such as "converting {}" says too
// little alone, so the cause right under it joins it there.
Error with_first_cause(const Error& error) {
  const Error* cause = error.cause();
  if (cause == nullptr) return error;
  std::string message = error.message() + ": " + cause->message();
  return cause->cause() != nullptr ? Error(std::move(message), *cause->cause()) : Error(std::move(message));
}

}  // namespace

Result<void> read_value(const json::Json& v, DownloadSource& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum DownloadSource"));
  const auto& text = v.get_ref<const std::string&>();
  if (text == "onboarding") {
    out = DownloadSource::Onboarding;
  } else if (text == "settings") {
    out = DownloadSource::Settings;
  } else {
    return fail(json::unknown_variant(text, {"onboarding", "settings"}));
  }
  return {};
}

ModelCommands::ModelCommands(ModelCommandLinks links) : links_(std::move(links)) {
  if (!links_.ensure_data_dir) {
    links_.ensure_data_dir = [dir = links_.data_dir]() -> Result<std::filesystem::path> {
      TRY_VOID(create_private_dirs(dir));
      return dir;
    };
  }
}

Result<Model> ModelCommands::find(const std::string& name) const {
  const Config config = links_.read_config();
  return find_model(config.custom_models, name);
}

void ModelCommands::record(const json::Json& event) const {
  // Sharing is asked again before every event: the user may turn it off during a download.
  if (!links_.usage.record_event || !links_.usage.sharing || !links_.usage.sharing()) return;
  links_.usage.record_event(event);
}

json::Json ModelCommands::list_models() const {
  const Config config = links_.read_config();
  json::Json out = json::Json::array();
  for (const Model& m : quorvel::list_models(config.custom_models)) out.push_back(to_json(m));
  return out;
}

Result<bool> ModelCommands::model_downloaded(const std::string& name) const {
  TRY(Model model, find(name));
  return is_model_installed(links_.data_dir, model);
}

Result<void> ModelCommands::delete_model(const std::string& name) {
  TRY(Model model, find(name));
  if (links_.read_config().whisper_model == name) {
    return fail("can't delete the model in use; switch to another model first");
  }
  TRY_VOID(delete_model_files(links_.data_dir, model));
  if (!model.custom) return {};
  return links_.change_config([&](Config& config) {
    std::erase_if(config.custom_models, [&](const Model& m) { return m.name == name; });
  });
}

Result<std::filesystem::path> ModelCommands::download_model(const std::string& name,
                                                            std::optional<DownloadSource> source) {
  TRY(Model model, find(name));
  TRY(std::filesystem::path data_dir, links_.ensure_data_dir());
  std::optional<std::string> onboarding_id;
  if (source == DownloadSource::Onboarding && links_.usage.current_onboarding_id) {
    onboarding_id = links_.usage.current_onboarding_id();
  }
  record(download_event("model_download_started", model, source, onboarding_id));
  const auto started = links_.clock->monotonic();
  auto installed = model_download_task(links_.events.get(), data_dir, model, links_.install);
  if (!installed) {
    record(download_event("model_download_failed", model, source, onboarding_id));
    log::warn(kModelCommandsLog, "installing {} failed: {}", name, installed.error().what());
    return fail(with_first_cause(installed.error()));
  }
  json::Json finished = download_event("model_download_finished", model, source, onboarding_id);
  finished["seconds"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(links_.clock->monotonic() - started).count());
  record(finished);
  return installed;
}

Result<SpeedResult> ModelCommands::benchmark_model(const std::string& name) {
  TRY(Model model, find(name));
  if (!is_model_installed(links_.data_dir, model)) return failf("{} is not downloaded", name);
  const auto path = model_path(links_.data_dir, model);
  if (links_.usage.count_benchmark) links_.usage.count_benchmark();
  return run_speed_test(model.engine, path, links_.events.get(), name, links_.speed_test);
}

Result<void> ModelCommands::trial_load(Engine engine, const std::filesystem::path& path) const {
  return trial_load_model(engine, path, links_.speed_test);
}

json::Json ModelCommands::transcription_speed() const {
  if (!links_.live_speed) return nullptr;
  auto speed = links_.live_speed();
  return speed ? to_json(*speed) : json::Json(nullptr);
}

}  // namespace quorvel
