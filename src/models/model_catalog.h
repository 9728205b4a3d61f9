#pragma once
// The built-in speech models and the rules that turn any model, built-in or added by the user,
// into folders and files under the data folder. Everything that touches a model on disk asks here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/model.h"

namespace quorvel {

struct CatalogEntry {
  std::string_view name;
  std::string_view repo;
  std::span<const std::string_view> files;
  std::uint32_t size_mb;
  Engine engine;
};

// The seven built-in models, in the order they are listed.
std::span<const CatalogEntry> catalog();

// The model of the catalogue row named exactly `name` (case matters).
std::optional<Model> catalog_entry(std::string_view name);
Model model_from_entry(const CatalogEntry& row);
// The catalogue models in catalogue order, then the custom models in their stored order.
std::vector<Model> list_models(std::span<const Model> custom_models);
// The catalogue first, then the custom models; fails with "unknown model: {}". A custom model
// that bears a catalogue name is never found.
Result<Model> find_model(std::span<const Model> custom_models, std::string_view name);

// How usage statistics name a model: a catalogue name unchanged, every other model "custom".
std::string usage_model_name(std::string_view name);

// ASCII letters, digits, "-", "." and "_" pass; every other character becomes one "_"; leading
// dots go; the empty result is "_". Text that is not UTF-8 counts one "_" per stray byte.
std::string safe_file_name(std::string_view text);
// The local name of a repository entry: the safe form of the part after its last "/".
std::string local_file_name(std::string_view entry);

// models/ for catalogue whisper models (they share it), models/<name> for the catalogue
// transducer, models/custom/<safe name> for every custom model.
std::filesystem::path model_dir(const std::filesystem::path& data_dir, const Model& model);
// The file (or, for a transducer model, the folder) the engine loads.
std::filesystem::path model_path(const std::filesystem::path& data_dir, const Model& model);
// Where the checkpoint of a model converted on this machine is downloaded.
std::filesystem::path checkpoint_dir(const std::filesystem::path& data_dir, const Model& model);
// The path with ".download" appended: a file while it is being written.
std::filesystem::path partial_path(const std::filesystem::path& path);

// True when the model is converted on this machine (its ggml file is built from a checkpoint).
bool converts_on_device(const Model& model);

// Every file of the model is on disk under its final name. Never fails; a model that lists no
// files is never installed.
bool is_model_installed(const std::filesystem::path& data_dir, const Model& model);
// Removes the model's own folder, or for a catalogue whisper model its files and their partial
// files; missing files are no failure. Stops at the first removal that fails.
Result<void> delete_model_files(const std::filesystem::path& data_dir, const Model& model);

}  // namespace quorvel
