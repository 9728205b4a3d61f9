#pragma once
// Models the user adds: recording a custom model in the settings, and importing a whisper ggml
// file that already lies on the machine (recognised by its first 48 bytes, then copied into a
// folder of its own under the custom models, where the copy is checked and tried).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "settings/config.h"
#include "common/result.h"
#include "models/model.h"
#include "models/speed_test.h"

namespace quorvel {

// Replaces every custom model of the same name with this one (appended last) and saves
// config.json; the change stays in memory when the save fails.
Result<void> add_custom_model(std::mutex& config_mutex, Config& config, const std::filesystem::path& data_dir,
                              const Model& model);

// Checks the file's header, builds the model ("file:{}" with a number added while the name is
// taken) and copies the file into place through a partial copy. The copy is checked whole and
// tried in a child process (`trial`) before it takes its place: a file whisper.cpp cannot run is
// refused with the reason, and neither the copy nor a folder made for it stays.
Result<Model> import_model_file_job(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                                    const std::vector<Model>& custom_models, const TrialLoad& trial);

// The command import_model_file: `pick` shows the open-file dialog (filter "whisper.cpp", *.bin)
// and gives the chosen file or nothing; nothing imports nothing.
using PickModelFile = std::function<Result<std::optional<std::filesystem::path>>()>;
Result<std::optional<Model>> import_model_file(const PickModelFile& pick, std::mutex& config_mutex, Config& config,
                                               const std::filesystem::path& data_dir, const TrialLoad& trial);

}  // namespace quorvel
