#include "models/hub_lookup.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "common/log.h"
#include "common/parallel_map.h"
#include "models/hub_files.h"

namespace quorvel {
namespace {

using json::Json;

constexpr std::uint64_t kCandidateFloor = 10'000'000;
constexpr std::size_t kMaxCandidates = 12;
constexpr std::uint64_t kConfigReadLimit = 1'048'576;

std::string revision_of(const ApiModel& info) { return info.sha.value_or("main"); }

}  // namespace

Json to_json(const HubLookup& l) {
  Json j = Json::object();
  switch (l.kind) {
    case HubLookup::Kind::Ready:
      j["kind"] = "ready";
      j["repo"] = to_json(l.repo);
      break;
    case HubLookup::Kind::NeedsConversion:
      j["kind"] = "needs_conversion";
      j["repo"] = to_json(l.repo);
      j["conversions"] = Json::array();
      for (const auto& c : l.conversions) j["conversions"].push_back(to_json(c));
      j["convert"] = l.convert ? to_json(*l.convert) : Json(nullptr);
      break;
    case HubLookup::Kind::Unsupported:
      j["kind"] = "unsupported";
      j["repo"] = to_json(l.repo);
      j["reason"] = l.reason;
      break;
  }
  return j;
}

std::vector<GgmlCandidate> ggml_candidates(const ApiModel& info) {
  std::vector<GgmlCandidate> candidates;
  for (const auto& s : info.siblings) {
    if (s.rfilename.ends_with(".bin") && s.size && *s.size >= kCandidateFloor) {
      candidates.push_back({s.rfilename, *s.size});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const GgmlCandidate& a, const GgmlCandidate& b) { return a.size > b.size; });
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return candidates;
}

std::vector<HubGgmlFile> inspect_repo(const HubClient& client, const ApiModel& info) {
  const auto revision = revision_of(info);
  const auto candidates = ggml_candidates(info);
  auto headers = parallel_map(candidates, kHubRequestsInFlight, "hub-headers", [&](const GgmlCandidate& c) {
    return read_remote_ggml_header(client, info.id, revision, c.name);
  });
  std::vector<HubGgmlFile> files;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& header = headers[i];
    if (!header) {
      log::warn(kHubLogTarget, "hf: reading {} of {}: {}", candidates[i].name, info.id, header.error().message());
    } else if (*header) {
      files.push_back(ggml_file_info(candidates[i].name, candidates[i].size, **header));
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const HubGgmlFile& a, const HubGgmlFile& b) { return a.size_mb < b.size_mb; });
  return files;
}

Result<HubRepoInfo> inspect_derived_repo(const HubClient& client, const ApiModel& listed) {
  TRY(auto info, fetch_model_info(client, listed.id, std::nullopt));
  if (!info) return failf("{} vanished", listed.id);
  auto files = inspect_repo(client, *info);
  return classify_license(*info, std::move(files));
}

std::vector<HubRepoInfo> collect_conversions(std::vector<Result<HubRepoInfo>> results) {
  std::vector<HubRepoInfo> kept;
  for (auto& r : results) {
    if (!r) {
      log::warn(kHubLogTarget, "hf: conversion: {}", r.error().message());
    } else if (!r->files.empty()) {
      kept.push_back(std::move(*r));
    }
  }
  return kept;
}

Result<std::vector<HubRepoInfo>> find_conversions(const HubClient& client, const ApiModel& info) {
  TRY(auto listed, list_derived_models(client, info.id));
  std::vector<ApiModel> kept;
  for (auto& m : listed) {
    const bool has_bin = std::any_of(m.siblings.begin(), m.siblings.end(),
                                     [](const Sibling& s) { return s.rfilename.ends_with(".bin"); });
    if (!m.is_private && !is_gated(m) && has_bin) kept.push_back(std::move(m));
  }
  auto results = parallel_map(kept, kHubRequestsInFlight, "hub-derived",
                              [&](const ApiModel& m) { return inspect_derived_repo(client, m); });
  return collect_conversions(std::move(results));
}

Result<HubConversion> plan_checkpoint_conversion(const HubClient& client, const ApiModel& info,
                                                 std::string_view revision, const std::vector<CheckpointFile>& files) {
  TRY(auto config_bytes, fetch_range(client, info.id, revision, "config.json", 0, kConfigReadLimit));
  if (!config_bytes) return fail("no config.json");
  auto config = json::parse_strict(*config_bytes);
  if (!config) return fail(config.error());

  std::vector<CheckpointFile> weights;
  for (const auto& f : files) {
    if (f.name.ends_with(".safetensors")) weights.push_back(f);
  }
  auto headers = parallel_map(weights, kHubRequestsInFlight, "hub-headers", [&](const CheckpointFile& f) {
    return read_remote_safetensors_header(client, info.id, revision, f.name, f.size);
  });
  std::vector<SafetensorsTensor> tensors;
  for (auto& header : headers) {
    if (!header) return fail(header.error());
    tensors.insert(tensors.end(), std::make_move_iterator(header->begin()), std::make_move_iterator(header->end()));
  }
  return pick_conversion_quant(files, *config, tensors);
}

std::optional<HubConversion> fetch_checkpoint_config(const HubClient& client, const ApiModel& info,
                                                     std::string_view revision) {
  auto files = pick_checkpoint_files(info);
  if (!files) return std::nullopt;
  auto plan = plan_checkpoint_conversion(client, info, revision, *files);
  if (!plan) {
    log::info(kHubLogTarget, "hf: {} can't be converted: {}", info.id, plan.error().message());
    return std::nullopt;
  }
  return *plan;
}

HubLookup build_verdict(const ApiModel& info, std::vector<HubGgmlFile> files, std::vector<HubRepoInfo> conversions,
                        std::optional<HubConversion> plan) {
  HubLookup l;
  const bool ready = !files.empty();
  l.repo = classify_license(info, std::move(files));
  if (ready) {
    l.kind = HubLookup::Kind::Ready;
  } else if (looks_like_whisper(info)) {
    if (!conversions.empty() || plan) {
      l.kind = HubLookup::Kind::NeedsConversion;
      l.conversions = std::move(conversions);
      l.convert = std::move(plan);
    } else {
      l.kind = HubLookup::Kind::Unsupported;
      l.reason = "no_conversion";
    }
  } else {
    l.kind = HubLookup::Kind::Unsupported;
    l.reason = "not_whisper";
  }
  return l;
}

Result<HubLookup> hf_lookup(std::string_view input) {
  TRY(auto repo, parse_hf_input(input));
  TRY(auto client, HubClient::create());
  TRY(auto info, fetch_model_info(client, repo, std::nullopt));
  if (!info) return fail(no_public_model_text(repo));
  if (is_gated(*info)) return fail(gated_text(repo));

  auto files = inspect_repo(client, *info);
  if (!files.empty() || !looks_like_whisper(*info)) return build_verdict(*info, std::move(files), {}, std::nullopt);

  // The derived-model search and the conversion plan run side by side.
  auto plan = std::async(std::launch::async, [&client, &info] {
    pthread_setname_np(pthread_self(), "hub-plan");
    return fetch_checkpoint_config(client, *info, revision_of(*info));
  });
  auto conversions = find_conversions(client, *info);
  auto converted = plan.get();
  if (!conversions) return fail(conversions.error());
  return build_verdict(*info, {}, std::move(*conversions), std::move(converted));
}

}  // namespace quorvel
