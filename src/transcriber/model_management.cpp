#include "transcriber/model_management.h"

#include <algorithm>

namespace quorvel {

std::optional<SelectedModel> resolve_selected_model(const Config& config, const ModelManagement& models) {
  std::optional<Model> model = models.catalog_entry(config.whisper_model);
  if (!model) {
    auto custom = std::find_if(config.custom_models.begin(), config.custom_models.end(),
                               [&](const Model& m) { return m.name == config.whisper_model; });
    if (custom != config.custom_models.end()) model = *custom;
  }
  if (!model) model = models.catalog_entry("large-v3-turbo");
  if (!model) return std::nullopt;
  std::filesystem::path path = models.model_path(*model);
  return SelectedModel{std::move(*model), std::move(path)};
}

}  // namespace quorvel
