#pragma once
// The last step of installing a model that is converted on this device: once the installation
// has downloaded the checkpoint into the model's checkpoint folder, the converter writes the
// ggml file, its progress joins the installation's, and the checkpoint folder is removed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/result.h"
#include "models/model.h"

namespace quorvel {

// The checkpoint's safetensors files, in the order the model lists them.
std::vector<std::filesystem::path> safetensors_paths(const Model& model, const std::filesystem::path& checkpoint_dir);

struct ConversionHandoff {
  std::filesystem::path data_dir;
  Model model;  // custom, convert_on_device
  // Bytes of the download pass, and the sum of the announced sizes of the checkpoint's
  // .safetensors files: the conversion's share of the reported total.
  std::uint64_t fetched = 0;
  std::uint64_t safetensors_sum = 0;
  // Raised when the installation is given up: the conversion stops between two pieces of data.
  const std::atomic<bool>* cancel = nullptr;
};

// Publishes the installation's new byte count (its total stays as the size pass set it).
using PublishFetched = std::function<void(std::uint64_t downloaded)>;

// Converts the checkpoint into model_path. A failed conversion deletes the partial output and
// keeps the checkpoint folder (a later installation then fetches only what is missing). When only
// removing the checkpoint folder fails, the model is installed and that failure is a warning.
Result<void> convert_downloaded_checkpoint(const ConversionHandoff& handoff, const PublishFetched& publish);

}  // namespace quorvel
