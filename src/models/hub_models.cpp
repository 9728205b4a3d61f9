#include "models/hub_models.h"

#include <fmt/format.h>

#include "common/log.h"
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

  auto repo_info = classify_license(info, {});
  Model model;
  model.name = fmt::format("hf:{}/{}", repo, file);
  model.engine = Engine::Whisper;
  model.repo = repo;
  model.files = {std::string(file)};
  model.size_mb = size_in_mb(*listed->size);
  model.multilingual = is_multilingual(header->n_vocab);
  CustomModelInfo custom;
  custom.repo = repo;
  custom.revision = pinned;
  custom.label = after_last_slash(repo);
  custom.architecture = ggml_architecture(*header);
  custom.quantization = ggml_quantization(*header);
  custom.license = repo_info.license;
  custom.non_commercial = repo_info.non_commercial;
  if (repo_info.base_model && !repo_info.base_model->starts_with("openai/")) custom.converted_from = repo_info.base_model;
  custom.languages = repo_info.languages;
  model.custom = std::move(custom);

  TRY_VOID(store(model));
  return model;
}

Result<Model> add_hf_conversion(std::string_view repo_input, std::string_view revision, const StoreCustomModel& store) {
  TRY(auto repo, parse_hf_input(repo_input));
  TRY(auto client, HubClient::create());
  TRY(auto info, checked_model_info(client, repo, revision));

  const auto refuse = [&repo] { return failf("{} isn't a checkpoint Quorvel can convert", repo); };
  auto files = pick_checkpoint_files(info);
  if (!files) return refuse();

  const std::string pinned = info.sha.value_or(std::string(revision));
  auto plan = plan_checkpoint_conversion(client, info, pinned, *files);
  if (!plan) {
    log::info(kHubLogTarget, "hf: {} can't be converted: {}", info.id, plan.error().message());
    return refuse();
  }

  auto repo_info = classify_license(info, {});
  Model model;
  model.name = fmt::format("hf:{}/ggml-model-{}.bin", info.id, plan->quantization);
  model.engine = Engine::Whisper;
  model.repo = info.id;
  model.files = plan->files;
  model.size_mb = plan->size_mb;
  model.multilingual = plan->multilingual;
  CustomModelInfo custom;
  custom.repo = info.id;
  custom.revision = pinned;
  custom.label = after_last_slash(info.id);
  custom.architecture = plan->architecture;
  custom.quantization = plan->quantization;
  custom.license = repo_info.license;
  custom.non_commercial = repo_info.non_commercial;
  custom.languages = repo_info.languages;
  custom.convert_on_device = true;
  model.custom = std::move(custom);

  TRY_VOID(store(model));
  return model;
}

}  // namespace quorvel
