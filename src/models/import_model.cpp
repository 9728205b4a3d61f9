#include "models/import_model.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/unique_fd.h"
#include "models/ggml_format.h"
#include "models/ggml_model_file.h"
#include "models/hub_classify.h"
#include "models/model_catalog.h"

namespace quorvel {
namespace {

Result<std::string> read_first_bytes(const std::filesystem::path& path, std::size_t want) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return fail_errno(errno);
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(f.get(), out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

bool name_taken(const std::vector<Model>& models, const std::string& name) {
  return std::any_of(models.begin(), models.end(), [&](const Model& m) { return m.name == name; });
}

}  // namespace

Result<void> add_custom_model(std::mutex& config_mutex, Config& config, const std::filesystem::path& data_dir,
                              const Model& model) {
  std::lock_guard lock(config_mutex);
  auto& models = config.custom_models;
  models.erase(std::remove_if(models.begin(), models.end(), [&](const Model& m) { return m.name == model.name; }),
               models.end());
  models.push_back(model);
  return save_config(config, data_dir);
}

Result<Model> import_model_file_job(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                                    const std::vector<Model>& custom_models, const TrialLoad& trial) {
  TRY(auto head, read_first_bytes(source, kGgmlHeaderBytes));
  auto header = parse_ggml_header(head);
  if (!header) return failf("{} is not a whisper.cpp model", source.string());

  const auto file_name = safe_file_name(source.filename().string());
  std::string name = fmt::format("file:{}", file_name);
  for (unsigned n = 2; name_taken(custom_models, name); ++n) name = fmt::format("file:{}-{}", file_name, n);

  std::error_code ec;
  const auto size = std::filesystem::file_size(source, ec);
  if (ec) return fail(fs_error_text(ec));

  Model model;
  model.name = name;
  model.engine = Engine::Whisper;
  model.files = {file_name};
  model.size_mb = size_in_mb(size);
  model.multilingual = is_multilingual(header->n_vocab);
  CustomModelInfo custom;
  custom.label = file_name.ends_with(".bin") ? file_name.substr(0, file_name.size() - 4) : file_name;
  custom.architecture = ggml_architecture(*header);
  custom.quantization = ggml_quantization(*header);
  model.custom = std::move(custom);

  const auto destination = model_path(data_dir, model);
  TRY_VOID(create_dirs(destination.parent_path()));
  auto partial = destination;
  partial.replace_extension("bin.download");
  std::filesystem::copy_file(source, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(fs_error_text(ec));
  // The copy is what will be loaded, so the copy is what is checked and tried.
  auto usable = [&]() -> Result<void> {
    TRY_VOID(check_ggml_model_file(partial, source.string()));
    if (auto tried = trial(Engine::Whisper, partial); !tried) {
      return failf("{} could not be loaded: {}", source.string(), tried.error().what());
    }
    return {};
  }();
  if (!usable) {
    // Nothing of a refused file stays: its copy goes, and so do the folders made for it alone.
    std::filesystem::remove(partial, ec);
    for (auto folder = destination.parent_path(); folder != data_dir / "models"; folder = folder.parent_path()) {
      if (!std::filesystem::remove(folder, ec)) break;  // not empty, or not ours to remove
    }
    return fail(usable.error());
  }
  std::filesystem::rename(partial, destination, ec);
  if (ec) return fail(fs_error_text(ec));
  return model;
}

Result<std::optional<Model>> import_model_file(const PickModelFile& pick, std::mutex& config_mutex, Config& config,
                                               const std::filesystem::path& data_dir, const TrialLoad& trial) {
  TRY(auto chosen, pick());
  if (!chosen) return std::optional<Model>();
  std::vector<Model> custom_models;
  {
    std::lock_guard lock(config_mutex);
    custom_models = config.custom_models;
  }
  TRY(auto model, import_model_file_job(data_dir, *chosen, custom_models, trial));
  TRY_VOID(add_custom_model(config_mutex, config, data_dir, model));
  return std::optional<Model>(std::move(model));
}

}  // namespace quorvel
