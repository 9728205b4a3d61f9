#pragma once
// The commands add_hf_model and add_hf_conversion: a ready ggml file of a hub repository, or a
// Whisper checkpoint to convert on this device, checked by small byte-range reads and recorded
// among the custom models. Nothing is downloaded here.
//
// What is checked is what gets installed: the model records the commit the hub answered for,
// not a branch name that may move before the user installs it.

#include <functional>
#include <string_view>

#include "common/result.h"
#include "models/model.h"

namespace quorvel {

// Records the model among the custom models (add_custom_model with the application's settings).
using StoreCustomModel = std::function<Result<void>(const Model&)>;

Result<Model> add_hf_model(std::string_view repo, std::string_view revision, std::string_view file,
                           const StoreCustomModel& store);
Result<Model> add_hf_conversion(std::string_view repo, std::string_view revision, const StoreCustomModel& store);

}  // namespace quorvel
