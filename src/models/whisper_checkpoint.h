#pragma once
// How a Hugging Face Whisper checkpoint maps onto a whisper ggml file: the hyper-parameters of
// config.json, the byte-level vocabulary, tensor names and layouts, and the checks that the
// result is exactly the model whisper.cpp expects. Shared by the converter and by the hub
// lookup's size estimate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "models/ggml_format.h"
#include "models/safetensors.h"

namespace quorvel {

enum class QuantType { F16, Q5_0 };

// "f16" or "q5_0", exactly; anything else is "Quorvel doesn't convert to {}".
Result<QuantType> parse_quant_type(std::string_view text);
std::string_view quant_type_name(QuantType quant);
// The header's ftype: 1, or 2008 (quantisation version 2, file type 8).
std::int32_t quant_ftype(QuantType quant);

// config.json's dimensions in header order (n_audio_state and n_text_state are both d_model).
using WhisperHparams = WhisperDimensions;
Result<WhisperHparams> read_whisper_hparams(const json::Json& config);

// The ordinary tokens of vocab.json or tokenizer.json (its text) as raw bytes, entry i being
// token id i. A text that is not JSON fails with the JSON reader's message.
Result<std::vector<std::string>> read_token_map(std::string_view vocabulary_json);

struct SkipTensor {};
using MappedName = std::variant<std::string, SkipTensor>;
// The ggml name of a checkpoint tensor, or skip for the unused output projection.
Result<MappedName> map_tensor_name(std::string_view name);

struct TensorLayout {
  std::vector<std::int64_t> ne;  // ggml order
  GgmlType type = GgmlType::F32;
};
Result<TensorLayout> tensor_layout(std::string_view ggml_name, const std::vector<std::uint64_t>& shape,
                                   QuantType quant);

// The shape config.json implies for the token embedding and the two positional embeddings,
// outermost first; nothing for other tensors.
std::optional<std::vector<std::uint64_t>> expected_checkpoint_shape(std::string_view ggml_name,
                                                                    const WhisperHparams& hparams);
std::string shape_text(const std::vector<std::uint64_t>& shape);

// 11 + 15 per encoder layer + 24 per decoder layer.
Result<void> check_tensor_count(const WhisperHparams& hparams, std::size_t count);

// Fails unless the tensors written are exactly the set whisper.cpp loads for these dimensions,
// each once and with the dimensions it creates. `written` holds (ggml name, ne) pairs.
Result<void> check_tensor_set(const WhisperHparams& hparams,
                              const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& written);

// The size of the converted file in bytes, without the vocabulary block.
Result<std::uint64_t> estimate_ggml_size(const WhisperHparams& hparams, const std::vector<SafetensorsTensor>& tensors,
                                         QuantType quant);

}  // namespace quorvel
