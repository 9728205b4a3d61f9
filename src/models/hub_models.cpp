#include "models/hub_models.h"

#include <fmt/format.h>

#include "models/ggml_format.h"
#include "models/hub_classify.h"
#include "models/hub_client.h"
#include "models/hub_lookup.h"

namespace quorvel {
namespace {

std::string after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The model info at the revision asked for, refused when missing or gated.
Result<ApiModel> checked_model_info(const HubClient& client, const std::string& repo, std::string_view revision) {
  TRY(auto info, fetch_model_info(client, repo, revision));
  if (!info) return fail(no_public_model_text(repo));
  if (is_gated(*info)) return fail(gated_text(repo));
  return std::move(*info);
}

// The record of a whisper model from a hub repository, pinned to the commit checked, with the
// repository's licence and languages.
Model hub_model(const std::string& repo, const std::string& pinned, const HubRepoInfo& repo_info) {
  Model model;
  model.engine = Engine::Whisper;
  model.repo = repo;
  CustomModelInfo custom;
  custom.repo = repo;
  custom.revision = pinned;
  custom.label = after_last_slash(repo);
  custom.license = repo_info.license;
  custom.non_commercial = repo_info.non_commercial;
  custom.languages = repo_info.languages;
  model.custom = std::move(custom);
  return model;
}

}  // namespace

Result<Model> add_hf_model(std::string_view repo_input, std::string_view revision, std::string_view file,
                           const StoreCustomModel& store) {
  TRY(auto repo, parse_hf_input(repo_input));
  TRY(auto client, HubClient::create());
  TRY(auto info, checked_model_info(client, repo, revision));

  const Sibling* listed = nullptr;
  for (const auto& s : info.siblings) {
    if (s.rfilename == file) listed = &s;
  }
  if (listed == nullptr || !listed->size) return failf("{} has no file {} at {}", repo, file, revision);

  const std::string pinned = info.sha.value_or(std::string(revision));
  TRY(auto bytes, fetch_range(client, repo, pinned, file, 0, kGgmlHeaderBytes));
  auto header = bytes ? parse_ggml_header(*bytes) : std::nullopt;
  if (!header) return failf("{} is not a whisper.cpp model", file);

  const auto repo_info = classify_license(info, {});
  Model model = hub_model(repo, pinned, repo_info);
  model.name = fmt::format("hf:{}/{}", repo, file);
  model.files = {std::string(file)};
  model.size_mb = size_in_mb(*listed->size);
  model.multilingual = is_multilingual(header->n_vocab);
  model.custom->architecture = ggml_architecture(*header);
  model.custom->quantization = ggml_quantization(*header);
  if (repo_info.base_model && !repo_info.base_model->starts_with("openai/")) {
    model.custom->converted_from = repo_info.base_model;
  }

  TRY_VOID(store(model));
  return model;
}

Result<Model> add_hf_conversion(std::string_view repo_input, std::string_view revision, const StoreCustomModel& store) {
  TRY(auto repo, parse_hf_input(repo_input));
  TRY(auto client, HubClient::create());
  TRY(auto info, checked_model_info(client, repo, revision));

  const std::string pinned = info.sha.value_or(std::string(revision));
  auto plan = fetch_checkpoint_config(client, info, pinned);
  if (!plan) return failf("{} isn't a checkpoint Quorvel can convert", repo);

  Model model = hub_model(info.id, pinned, classify_license(info, {}));
  model.name = fmt::format("hf:{}/ggml-model-{}.bin", info.id, plan->quantization);
  model.files = plan->files;
  model.size_mb = plan->size_mb;
  model.multilingual = plan->multilingual;
  model.custom->architecture = plan->architecture;
  model.custom->quantization = plan->quantization;
  model.custom->convert_on_device = true;

  TRY_VOID(store(model));
  return model;
}

}  // namespace quorvel
