#include "models/model_paths_standin.h"

namespace quorvel::catalog_standin {

std::string safe_file_name(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One replacement per character, however many bytes it takes in UTF-8.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool keep = len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  out.erase(0, out.find_first_not_of('.'));
  return out.empty() ? "_" : out;
}

std::string local_file_name(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return safe_file_name(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

std::filesystem::path model_dir(const std::filesystem::path& data_dir, const Model& model) {
  if (model.custom) return data_dir / "models" / "custom" / safe_file_name(model.name);
  if (model.engine == Engine::Parakeet) return data_dir / "models" / model.name;
  return data_dir / "models";
}

std::filesystem::path model_path(const std::filesystem::path& data_dir, const Model& model) {
  const auto dir = model_dir(data_dir, model);
  if (model.engine == Engine::Parakeet) return dir;
  if (model.custom && model.custom->convert_on_device) return dir / ("ggml-model-" + model.custom->quantization + ".bin");
  return dir / local_file_name(model.files.empty() ? std::string_view() : std::string_view(model.files.front()));
}

std::filesystem::path checkpoint_dir(const std::filesystem::path& data_dir, const Model& model) {
  return model_dir(data_dir, model) / "checkpoint";
}

std::filesystem::path partial_path(const std::filesystem::path& path) { return path.string() + ".download"; }

}  // namespace quorvel::catalog_standin
