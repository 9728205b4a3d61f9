#pragma once
// Folder rules of custom models, kept here until the model catalogue's own functions
// (safe_file_name, model_dir, model_path, checkpoint_dir, partial_path) can be used instead; they
// follow the same rules and names.

#include <filesystem>
#include <string>
#include <string_view>

#include "models/model.h"

namespace quorvel::catalog_standin {

// ASCII letters, digits, "-", "." and "_" pass; any other character becomes one "_"; leading
// dots go; nothing left gives "_".
std::string safe_file_name(std::string_view text);
std::filesystem::path model_dir(const std::filesystem::path& data_dir, const Model& model);
std::filesystem::path model_path(const std::filesystem::path& data_dir, const Model& model);
std::filesystem::path checkpoint_dir(const std::filesystem::path& data_dir, const Model& model);
std::filesystem::path partial_path(const std::filesystem::path& path);
// The on-disk name of a file entry: the part after its last "/", made file-safe.
std::string local_file_name(std::string_view entry);

}  // namespace quorvel::catalog_standin
