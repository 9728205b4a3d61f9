// The model hub's answers, as a lookup of a pasted repository reads them: a model's info, the list
// of models derived from it, a checkpoint's config.json and its vocabulary. Whatever the hub says,
// the verdict shown to the user is written, and a checkpoint is made only of files the listing
// names with their sizes.
//
// The first byte chooses the answer; the rest is its body.
#include <algorithm>

#include "fuzz_target.h"
#include "models/hub_classify.h"
#include "models/hub_lookup.h"
#include "models/whisper_checkpoint.h"

using namespace quorvel;

namespace {

void look_at(const ApiModel& info) {
  (void)is_gated(info);
  (void)looks_like_whisper(info);
  (void)ggml_candidates(info);
  if (info.card_data) (void)card_strings(&*info.card_data);
  if (auto files = pick_checkpoint_files(info)) {
    for (const auto& file : *files) {
      FUZZ_CHECK(std::any_of(info.siblings.begin(), info.siblings.end(), [&](const Sibling& s) {
        return s.rfilename == file.name && s.size == file.size;
      }));
    }
  }
  HubRepoInfo repo = classify_license(info, {});
  (void)json::compact(to_json(repo));
  (void)json::compact(to_json(build_verdict(info, {}, {repo}, std::nullopt)));
}

}  // namespace

QUORVEL_FUZZ_TARGET(hub_answer) {
  if (size < 1) return 0;
  const auto body = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto parsed = json::parse_strict(body);
      ApiModel info;
      if (parsed && read_value(*parsed, info)) look_at(info);
      break;
    }
    case 1: {
      auto parsed = json::parse_strict(body);
      std::vector<ApiModel> listed;
      if (parsed && json::read_value(*parsed, listed)) {
        for (const auto& info : listed) look_at(info);
      }
      break;
    }
    case 2: {
      auto config = json::parse_strict(body);
      if (!config) break;
      (void)read_whisper_hparams(*config);
      const std::vector<CheckpointFile> files{{"config.json", 2000}, {"vocab.json", 800000}, {"model.safetensors", 150000000}};
      if (auto plan = pick_conversion_quant(files, *config, {})) (void)json::compact(to_json(*plan));
      break;
    }
    default:
      (void)read_token_map(body);
      break;
  }
  return 0;
}
