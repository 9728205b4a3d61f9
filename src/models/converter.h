#pragma once
// Converts a downloaded Hugging Face Whisper checkpoint (config.json, vocab.json or
// tokenizer.json, safetensors weights) into one whisper ggml file, f16 or q5_0.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "models/safetensors.h"
#include "models/whisper_checkpoint.h"

namespace quorvel {

// Called with (bytes of tensor data dealt with, bytes of tensor data in all files) after each
// tensor; done reaches total at the end.
using ConvertProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Takes the output in order; a failure ends the conversion.
using ByteSink = std::function<Result<void>(std::string_view bytes)>;

// The file's bytes parsed as one JSON value; fails with "reading {}" or "parsing {}".
Result<json::Json> read_json_file(const std::filesystem::path& path);

// The values of a tensor's bytes as f32 into `out` (resized to fit); a trailing incomplete
// element is ignored.
void tensor_to_f32(std::string_view bytes, SafetensorsDtype dtype, std::vector<float>& out);
// Appends the data bytes of a tensor record to `out`.
void encode_tensor(std::span<const float> values, GgmlType type, std::string& out);

// Writes the whole ggml file to the sink.
Result<void> convert_checkpoint(const std::filesystem::path& config_path, const std::filesystem::path& vocab_path,
                                const std::vector<std::filesystem::path>& safetensors_paths, QuantType quant,
                                const ByteSink& sink, const ConvertProgress& progress,
                                const std::atomic<bool>* cancel = nullptr);

struct ConvertJob {
  std::filesystem::path partial_path;  // written first
  std::filesystem::path model_path;    // the partial file is renamed here when everything succeeded
  std::filesystem::path checkpoint_dir;
  std::filesystem::path vocab_path;
  std::vector<std::filesystem::path> safetensors_paths;
  QuantType quant = QuantType::F16;
  // Raised to give the conversion up; it stops between two pieces of data with "cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

// Writes the partial file through an 8 KiB buffer, flushes it to the disk and renames it over the
// model path. On failure the partial file is left for the caller to delete.
Result<void> convert_job(const ConvertJob& job, const ConvertProgress& progress);

}  // namespace quorvel
