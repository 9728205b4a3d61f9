#include "models/model_catalog.h"

#include <algorithm>
#include <system_error>

#include "common/files.h"

namespace quorvel {

namespace {

constexpr std::string_view kWhisperRepo = "tolvarind/whisper.cpp";
constexpr std::array<std::string_view, 1> kTinyFiles{"ggml-tiny.bin"};
constexpr std::array<std::string_view, 1> kBaseFiles{"ggml-base.bin"};
constexpr std::array<std::string_view, 1> kSmallFiles{"ggml-small.bin"};
constexpr std::array<std::string_view, 1> kMediumFiles{"ggml-medium.bin"};
constexpr std::array<std::string_view, 1> kTurboFiles{"ggml-large-v3-turbo.bin"};
constexpr std::array<std::string_view, 1> kLargeFiles{"ggml-large-v3.bin"};
constexpr std::array<std::string_view, 3> kParakeetFiles{
    "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"};

constexpr std::array<CatalogEntry, 7> kCatalog{{
    {"tiny", kWhisperRepo, kTinyFiles, 75, Engine::Whisper},
    {"base", kWhisperRepo, kBaseFiles, 142, Engine::Whisper},
    {"small", kWhisperRepo, kSmallFiles, 466, Engine::Whisper},
    {"medium", kWhisperRepo, kMediumFiles, 1500, Engine::Whisper},
    {"large-v3-turbo", kWhisperRepo, kTurboFiles, 1620, Engine::Whisper},
    {"large-v3", kWhisperRepo, kLargeFiles, 3100, Engine::Whisper},
    {"parakeet-v3", "pemberlow/parakeet-tdt-0.6b-v3-onnx", kParakeetFiles, 670, Engine::Parakeet},
}};

const CatalogEntry* find_row(std::string_view name) {
  for (const CatalogEntry& row : kCatalog) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Length of the UTF-8 sequence starting at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t n;
  char32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

bool passes(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::span<const CatalogEntry> catalog() { return kCatalog; }

Model model_from_entry(const CatalogEntry& row) {
  Model m;
  m.name = std::string(row.name);
  m.engine = row.engine;
  m.repo = std::string(row.repo);
  for (std::string_view f : row.files) m.files.emplace_back(f);
  m.size_mb = row.size_mb;
  m.multilingual = true;
  return m;
}

std::optional<Model> catalog_entry(std::string_view name) {
  const CatalogEntry* row = find_row(name);
  if (!row) return std::nullopt;
  return model_from_entry(*row);
}

std::vector<Model> list_models(std::span<const Model> custom_models) {
  std::vector<Model> out;
  out.reserve(kCatalog.size() + custom_models.size());
  for (const CatalogEntry& row : kCatalog) out.push_back(model_from_entry(row));
  out.insert(out.end(), custom_models.begin(), custom_models.end());
  return out;
}

Result<Model> find_model(std::span<const Model> custom_models, std::string_view name) {
  if (auto m = catalog_entry(name)) return *m;
  auto it = std::find_if(custom_models.begin(), custom_models.end(),
                         [&](const Model& m) { return m.name == name; });
  if (it != custom_models.end()) return *it;
  return failf("unknown model: {}", name);
}

std::string usage_model_name(std::string_view name) {
  return find_row(name) ? std::string(name) : std::string("custom");
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (passes(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "_";
  return first == 0 ? out : out.substr(first);
}

std::string local_file_name(std::string_view entry) {
  auto slash = entry.rfind('/');
  return safe_file_name(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

bool converts_on_device(const Model& model) {
  return model.custom && model.custom->convert_on_device;
}

std::filesystem::path model_dir(const std::filesystem::path& data_dir, const Model& model) {
  if (model.custom) return data_dir / "models" / "custom" / safe_file_name(model.name);
  if (model.engine == Engine::Parakeet) return data_dir / "models" / model.name;
  return data_dir / "models";
}

std::filesystem::path model_path(const std::filesystem::path& data_dir, const Model& model) {
  if (model.engine == Engine::Parakeet) return model_dir(data_dir, model);
  if (converts_on_device(model)) {
    return model_dir(data_dir, model) / ("ggml-model-" + model.custom->quantization + ".bin");
  }
  // A hand-edited record without files still gets a path inside its folder; it is never installed.
  std::string_view first = model.files.empty() ? std::string_view() : model.files.front();
  return model_dir(data_dir, model) / local_file_name(first);
}

std::filesystem::path checkpoint_dir(const std::filesystem::path& data_dir, const Model& model) {
  return model_dir(data_dir, model) / "checkpoint";
}

std::filesystem::path partial_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".download");
}

bool is_model_installed(const std::filesystem::path& data_dir, const Model& model) {
  if (converts_on_device(model)) return path_exists(model_path(data_dir, model));
  if (model.files.empty()) return false;
  const auto dir = model_dir(data_dir, model);
  return std::all_of(model.files.begin(), model.files.end(),
                     [&](const std::string& f) { return path_exists(dir / local_file_name(f)); });
}

Result<void> delete_model_files(const std::filesystem::path& data_dir, const Model& model) {
  std::error_code ec;
  const auto dir = model_dir(data_dir, model);
  if (model.custom || model.engine == Engine::Parakeet) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(fs_error_text(ec));
    return {};
  }
  // Catalogue whisper models share one folder: only this model's own files go.
  for (const std::string& f : model.files) {
    const auto file = dir / local_file_name(f);
    for (const auto& p : {file, partial_path(file)}) {
      std::filesystem::remove(p, ec);
      if (ec) return fail(fs_error_text(ec));
    }
  }
  return {};
}

}  // namespace quorvel
