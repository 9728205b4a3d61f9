// The speech model commands: the catalogue and the installed models, downloads and speed tests,
// and custom models from a hub repository (a ready ggml file or a checkpoint to convert here) or
// from a file on this machine. Hub requests, downloads, speed tests and file work wait on the
// blocking pool, never on the UI thread or a runtime worker.

#include "app/app_state.h"
#include "commands/commands.h"
#include "models/hub_lookup.h"
#include "models/hub_models.h"
#include "models/import_model.h"
#include "models/model_commands.h"

namespace quorvel::commands {

namespace {

using json::Json;

// Records the model among the custom models of the live settings.
StoreCustomModel store_in(const std::shared_ptr<AppState>& state) {
  return [state](const Model& model) {
    return add_custom_model(state->config_mutex, state->config, state->data_dir, model);
  };
}

Result<std::shared_ptr<ModelCommands>> models_of(Call& call) {
  TRY(auto state, call.state<AppState>());
  if (!state->model_commands) return fail("the model catalogue is not available");
  return state->model_commands;
}

Result<Json> hf_lookup(Call& call) {
  TRY(auto input, call.arg<std::string>("input"));
  TRY(auto lookup, call.app()->runtime().run_blocking([input] { return quorvel::hf_lookup(input); }));
  TRY(HubLookup found, std::move(lookup));
  return to_json(found);
}

Result<Json> add_hf_model(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto repo, call.arg<std::string>("repo"));
  TRY(auto revision, call.arg<std::string>("revision"));
  TRY(auto file, call.arg<std::string>("file"));
  TRY(auto added, call.app()->runtime().run_blocking(
                      [=] { return quorvel::add_hf_model(repo, revision, file, store_in(state)); }));
  TRY(Model model, std::move(added));
  return to_json(model);
}

Result<Json> add_hf_conversion(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto repo, call.arg<std::string>("repo"));
  TRY(auto revision, call.arg<std::string>("revision"));
  TRY(auto added, call.app()->runtime().run_blocking(
                      [=] { return quorvel::add_hf_conversion(repo, revision, store_in(state)); }));
  TRY(Model model, std::move(added));
  return to_json(model);
}

Result<Json> import_model_file(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto models, models_of(call));
  auto app = call.app();
  auto pick = [app] { return app->pick_file("whisper.cpp", {"bin"}); };
  auto trial = [models](Engine engine, const std::filesystem::path& path) { return models->trial_load(engine, path); };
  TRY(auto imported, app->runtime().run_blocking([state, pick, trial] {
    return quorvel::import_model_file(pick, state->config_mutex, state->config, state->data_dir, trial);
  }));
  TRY(std::optional<Model> model, std::move(imported));
  if (!model) return nullptr;
  return to_json(*model);
}

Result<Json> list_models(Call& call) {
  TRY(auto models, models_of(call));
  return models->list_models();
}

Result<Json> model_downloaded(Call& call) {
  TRY(auto models, models_of(call));
  TRY(auto name, call.arg<std::string>("name"));
  TRY(bool installed, models->model_downloaded(name));
  return installed;
}

Result<Json> delete_model(Call& call) {
  TRY(auto models, models_of(call));
  TRY(auto name, call.arg<std::string>("name"));
  TRY_VOID(models->delete_model(name));
  return nullptr;
}

Result<Json> download_model(Call& call) {
  TRY(auto models, models_of(call));
  TRY(auto name, call.arg<std::string>("name"));
  TRY(auto source, call.arg<std::optional<DownloadSource>>("source"));
  TRY(auto done, call.app()->runtime().run_blocking([=] { return models->download_model(name, source); }));
  TRY(std::filesystem::path path, std::move(done));
  return path.string();
}

Result<Json> benchmark_model(Call& call) {
  TRY(auto models, models_of(call));
  TRY(auto name, call.arg<std::string>("name"));
  TRY(auto done, call.app()->runtime().run_blocking([=] { return models->benchmark_model(name); }));
  TRY(SpeedResult speed, std::move(done));
  return to_json(speed);
}

Result<Json> transcription_speed(Call& call) {
  TRY(auto models, models_of(call));
  return models->transcription_speed();
}

}  // namespace

void register_model_commands(Dispatch& dispatch) {
  dispatch.add("list_models", list_models);
  dispatch.add("model_downloaded", model_downloaded);
  dispatch.add("delete_model", delete_model);
  dispatch.add("download_model", download_model);
  dispatch.add("benchmark_model", benchmark_model);
  dispatch.add("transcription_speed", transcription_speed);
  dispatch.add("hf_lookup", hf_lookup);
  dispatch.add("add_hf_model", add_hf_model);
  dispatch.add("add_hf_conversion", add_hf_conversion);
  dispatch.add("import_model_file", import_model_file);
}

}  // namespace quorvel::commands
