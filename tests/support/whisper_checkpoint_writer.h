#pragma once
// Writes synthetic Hugging Face Whisper checkpoints (config.json, vocab.json or tokenizer.json,
// safetensors weights with random values) and, from the same generator, the ggml f16 file that
// such a checkpoint converts to, written directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/ggml_tiny_writer.h"

namespace quorvel::test {

// One tensor of a checkpoint as the generator writes it.
struct CheckpointTensor {
  std::string name;                  // as in the safetensors header
  std::vector<std::uint64_t> shape;  // outermost first
  std::string dtype;                 // "F32", "F16" or "BF16"
  std::string ggml_name;             // what it converts to; empty when the converter skips it
};

struct CheckpointOptions {
  WhisperDims dims = tiny_dims();
  std::uint64_t seed = 7;
  // Ordinary tokens get ids 0 … n_words − 1; "<|endoftext|>" and two special tokens follow.
  std::int32_t n_words = 50257;
  // 1 writes model.safetensors; more write model-0000i-of-0000n.safetensors.
  int shards = 1;
  bool tokenizer_json = false;
  // Names begin with "model." as Hugging Face writes them (proj_out.weight never does).
  bool model_prefix = true;
  // Element types taken in turn, tensor by tensor.
  std::vector<std::string> dtypes = {"F32", "F16", "BF16"};
  // Changes the tensor list (in data order) before anything is written.
  std::function<void(std::vector<CheckpointTensor>&)> edit;
};

struct CheckpointFiles {
  std::filesystem::path config;
  std::filesystem::path vocabulary;
  std::vector<std::filesystem::path> weights;
};

// The tensors in the order their data is written (not the header's alphabetical order).
std::vector<CheckpointTensor> checkpoint_tensors(const CheckpointOptions& options);

std::string checkpoint_config_json(const CheckpointOptions& options);

// What a fake hub serves of each weights file without the data: its name, its first 8 + n bytes
// (the length and the header) and the whole file's size.
struct SafetensorsPrefix {
  std::string name;
  std::string bytes;
  std::uint64_t file_size = 0;
};
std::vector<SafetensorsPrefix> checkpoint_safetensors_prefixes(const CheckpointOptions& options);

std::optional<CheckpointFiles> write_whisper_checkpoint(const std::filesystem::path& dir,
                                                        const CheckpointOptions& options);

// The f16 ggml file of the checkpoint: header, the given mel filters, the ordinary tokens as raw
// bytes, then every converted tensor in data order (2-D and 3-D weights as f16, the rest f32).
bool write_checkpoint_as_ggml_f16(const std::filesystem::path& path, const CheckpointOptions& options,
                                  std::span<const float> mel_filters);

// One safetensors file from explicit parts, for tests of malformed headers: the header text is
// written as given, after its 8-byte length, followed by `data`.
bool write_raw_safetensors(const std::filesystem::path& path, const std::string& header_json, const std::string& data);

}  // namespace quorvel::test
