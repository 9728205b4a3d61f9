#include "models/conversion_install.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "models/converter.h"
#include "models/model_catalog.h"

namespace quorvel {
namespace {

constexpr std::string_view kLogTarget = "quorvel_lib::model_catalog";

bool lists(const Model& model, std::string_view entry) {
  return std::find(model.files.begin(), model.files.end(), entry) != model.files.end();
}

}  // namespace

std::vector<std::filesystem::path> safetensors_paths(const Model& model, const std::filesystem::path& checkpoint_dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : model.files) {
    if (entry.size() >= 12 && entry.ends_with(".safetensors")) paths.push_back(checkpoint_dir / local_file_name(entry));
  }
  return paths;
}

Result<void> convert_downloaded_checkpoint(const ConversionHandoff& h, const PublishFetched& publish) {
  const auto& model = h.model;
  TRY(auto quant, parse_quant_type(model.custom ? model.custom->quantization : std::string()));
  const auto checkpoint = checkpoint_dir(h.data_dir, model);

  ConvertJob job;
  if (lists(model, "vocab.json")) {
    job.vocab_path = checkpoint / "vocab.json";
  } else if (lists(model, "tokenizer.json")) {
    job.vocab_path = checkpoint / "tokenizer.json";
  } else {
    return failf("{} has no vocabulary to convert", model.name);
  }
  job.model_path = model_path(h.data_dir, model);
  job.partial_path = partial_path(job.model_path);
  job.checkpoint_dir = checkpoint;
  job.safetensors_paths = safetensors_paths(model, checkpoint);
  job.quant = quant;

  job.cancel = h.cancel;

  auto progress = [&h, &publish](std::uint64_t done, std::uint64_t total) {
    // The share is weighed as the safetensors sum, in 128 bits so large files cannot overflow.
    std::uint64_t share = h.safetensors_sum;
    if (total != 0) {
      const unsigned __int128 q = static_cast<unsigned __int128>(h.safetensors_sum) * done / total;
      if (q <= UINT64_MAX) share = static_cast<std::uint64_t>(q);
    }
    if (publish) publish(h.fetched + share);
  };
  Result<void> converted;
  try {
    converted = convert_job(job, progress);
  } catch (const std::exception& e) {
    converted = failf("the conversion stopped: {}", e.what());
  }
  if (!converted) {
    std::error_code ignored;
    std::filesystem::remove(job.partial_path, ignored);
    return fail(converted.error().context(fmt::format("converting {}", model.name)));
  }

  std::error_code ec;
  std::filesystem::remove_all(checkpoint, ec);
  if (ec) {
    log::warn(kLogTarget, "removing the checkpoint of {} after its conversion: {}", model.name, fs_error_text(ec));
  }
  return {};
}

}  // namespace quorvel
