#pragma once
// What the transcriber needs of speech model management: the catalogue lookup that resolves the
// configured model, the model's path, the installation check and the installation itself. Speech
// model management implements it; tests give a stand-in.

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
};

struct SelectedModel {
  Model model;
  std::filesystem::path path;
};

// The model named by `whisper_model`: a catalogue row, else a custom model of that exact name, else
// the catalogue's "large-v3-turbo". Nothing only when the catalogue lacks even that.
std::optional<SelectedModel> resolve_selected_model(const Config& config, const ModelManagement& models);

}  // namespace quorvel
