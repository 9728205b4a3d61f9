#pragma once
// What the transcriber needs of speech model management: the catalogue lookup that resolves the
// configured model, the model's path, the installation check and the installation itself, the
// trial of a model before it is taken, and the way back when a switch fails. Speech model
// management implements it; tests give a stand-in.

#include <filesystem>
#include <optional>
#include <string_view>

#include "settings/config.h"
#include "common/result.h"
#include "models/model.h"

namespace quorvel {

class ModelManagement {
 public:
  virtual ~ModelManagement() = default;
  // The catalogue row of that exact name.
  virtual std::optional<Model> catalog_entry(std::string_view name) const = 0;
  // The model's main path: the folder of a transducer model, else its ggml file.
  virtual std::filesystem::path model_path(const Model& model) const = 0;
  // Every file of the model is on disk.
  virtual bool is_model_installed(const Model& model) const = 0;
  // Installs every file of the model, reporting progress to the frontend; blocks until it is done.
  virtual Result<void> install_model(const Model& model) = 0;
  // Loads the model in a child process before this process loads it, so that a model the engine
  // would crash on, or cannot load, is refused without harm here. Nothing is tried by default.
  virtual Result<void> try_model(const Model& /*model*/, const std::filesystem::path& /*path*/) { return {}; }
  // The transcriber could not switch to `refused` and goes on with `kept`: the setting that
  // chose `refused` goes back. Nothing happens by default.
  virtual void switch_refused(const Model& /*refused*/, const Model& /*kept*/, const Error& /*why*/) {}
};

struct SelectedModel {
  Model model;
  std::filesystem::path path;
};

// The model named by `whisper_model`: a catalogue row, else a custom model of that exact name, else
// the catalogue's "large-v3-turbo". Nothing only when the catalogue lacks even that.
std::optional<SelectedModel> resolve_selected_model(const Config& config, const ModelManagement& models);

}  // namespace quorvel
