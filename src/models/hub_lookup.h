#pragma once
// What a pasted hub repository offers: ready whisper ggml files, Whisper checkpoints that other
// repositories converted or that this device can convert, or nothing usable. Only model info and
// header bytes are fetched; requests run a few at a time and results keep their input order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "models/hub_classify.h"
#include "models/hub_client.h"

namespace quorvel {

struct HubLookup {
  enum class Kind { Ready, NeedsConversion, Unsupported };
  Kind kind = Kind::Unsupported;
  HubRepoInfo repo;
  std::vector<HubRepoInfo> conversions;  // needs_conversion only
  std::optional<HubConversion> convert;  // needs_conversion only
  std::string reason;                    // unsupported only: "not_whisper" or "no_conversion"
};

json::Json to_json(const HubLookup& lookup);

struct GgmlCandidate {
  std::string name;
  std::uint64_t size = 0;
};

// The command hf_lookup.
Result<HubLookup> hf_lookup(std::string_view input);

// The repository's whisper ggml files, by size; never fails (unreadable candidates are left out).
std::vector<HubGgmlFile> inspect_repo(const HubClient& client, const ApiModel& info);
// The 12 largest ".bin" files of at least 10,000,000 bytes.
std::vector<GgmlCandidate> ggml_candidates(const ApiModel& info);
Result<std::vector<HubRepoInfo>> find_conversions(const HubClient& client, const ApiModel& info);
Result<HubRepoInfo> inspect_derived_repo(const HubClient& client, const ApiModel& listed);
// Keeps the successful results that hold ggml files, in order; failures are logged.
std::vector<HubRepoInfo> collect_conversions(std::vector<Result<HubRepoInfo>> results);
// The plan for converting the checkpoint at `revision` here, or nothing; never fails.
std::optional<HubConversion> fetch_checkpoint_config(const HubClient& client, const ApiModel& info,
                                                     std::string_view revision);
// The config.json and joined tensor lists of a checkpoint, then its conversion plan.
Result<HubConversion> plan_checkpoint_conversion(const HubClient& client, const ApiModel& info,
                                                 std::string_view revision, const std::vector<CheckpointFile>& files);
HubLookup build_verdict(const ApiModel& info, std::vector<HubGgmlFile> files, std::vector<HubRepoInfo> conversions,
                        std::optional<HubConversion> plan);

}  // namespace quorvel
