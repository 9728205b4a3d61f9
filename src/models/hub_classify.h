#pragma once
// What a hub repository or a ggml file is: the parser of pasted names and links, a ggml file's
// architecture and weight format, a repository's licence and languages, whether it is a Whisper
// model, which files make up its checkpoint and the plan for converting it. No requests here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "models/ggml_format.h"
#include "models/hub_client.h"
#include "models/safetensors.h"

namespace quorvel {

struct HubGgmlFile {
  std::string path;
  std::uint32_t size_mb = 0;
  std::string architecture;
  std::string quantization;
  bool multilingual = false;
  bool operator==(const HubGgmlFile&) const = default;
};

struct HubRepoInfo {
  std::string id;
  std::string revision;
  std::optional<std::string> license;
  bool non_commercial = false;
  std::optional<std::string> base_model;
  std::vector<std::string> languages;
  std::vector<HubGgmlFile> files;  // ordered by size_mb ascending
  bool operator==(const HubRepoInfo&) const = default;
};

// A file of a checkpoint, with its size from the hub's listing.
struct CheckpointFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const CheckpointFile&) const = default;
};

// The plan for converting a checkpoint on this device.
struct HubConversion {
  std::string architecture;
  std::string quantization;  // "f16" or "q5_0"
  bool multilingual = false;
  std::uint32_t download_mb = 0;
  std::uint32_t size_mb = 0;
  std::vector<std::string> files;  // not written to JSON
  bool operator==(const HubConversion&) const = default;
};

json::Json to_json(const HubGgmlFile& file);
json::Json to_json(const HubRepoInfo& repo);
json::Json to_json(const HubConversion& plan);

// owner/model from a name or a link to the hub's web pages, with the hub's domains as set.
Result<std::string> parse_hf_input(std::string_view input);
Result<std::string> parse_hf_input(std::string_view input, std::string_view web_domain, std::string_view short_domain);

// Bytes in MB (10^6), rounded up, capped at the u32 range.
std::uint32_t size_in_mb(std::uint64_t bytes);

HubGgmlFile ggml_file_info(std::string_view name, std::uint64_t size, const GgmlHeaderInfo& header);
std::string ggml_architecture(const GgmlHeaderInfo& header);
std::string ggml_quantization(const GgmlHeaderInfo& header);

// A text gives itself; an array its texts; anything else nothing.
std::vector<std::string> card_strings(const json::Json* value);
HubRepoInfo classify_license(const ApiModel& info, std::vector<HubGgmlFile> files);
bool looks_like_whisper(const ApiModel& info);

bool is_shard_name(std::string_view name);
// config.json, the vocabulary and the weights, each with a known size; nothing unless complete.
std::optional<std::vector<CheckpointFile>> pick_checkpoint_files(const ApiModel& info);
Result<HubConversion> pick_conversion_quant(const std::vector<CheckpointFile>& files, const json::Json& config,
                                            const std::vector<SafetensorsTensor>& tensors);

}  // namespace quorvel
