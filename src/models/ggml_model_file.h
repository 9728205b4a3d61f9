#pragma once
// The whole-file check of a whisper ggml model. whisper.cpp 1.9.1 trusts the file it loads: a
// record with more than four dimensions overruns its stack, a vocabulary longer than the model's
// token count or attention heads that do not divide the width abort it at the first transcription,
// a tensor type it does not know is read out of bounds. A file that passes this check loads and
// runs; one that fails it is refused with the first reason found, before whisper.cpp sees it.
//
// The check reads every record header and the vocabulary, and seeks past tensor data: its cost
// grows with the number of records, not with the size of the weights.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "models/ggml_format.h"

namespace quorvel {

// What whisper.cpp can run, from the header alone: a token count from 51864 (English) to 51866
// (99 or 100 languages), the 1500 audio positions its encoder produces, at least 4 text positions
// (its longest start sequence), equal encoder and decoder widths that their attention heads
// divide, a quantised or f16 weight type (whisper.cpp runs no f32 convolution), and weight rows
// that the weight type's blocks divide. The converter checks a checkpoint's config.json by the
// same rule.
Result<void> check_whisper_dimensions(const WhisperDimensions& dims, std::int32_t ftype);

struct GgmlModelSummary {
  WhisperDimensions dims;
  std::int32_t ftype = 0;
  std::uint64_t tensors = 0;
};

// Reads `file` as whisper.cpp loads it: the header (recognised as a whisper model, then the rule
// above), the mel filter block (n_mels × 201 values), the vocabulary (no more entries than the
// header's token count, every entry inside the file, the blank token " " among them), then tensor records to the end of the file,
// each a tensor whisper.cpp creates for these dimensions, once, with 1 to 3 dimensions, its shape
// and type, and its data inside the file; none may be missing. The error is one sentence that
// does not name the file.
Result<GgmlModelSummary> check_ggml_model_file(const std::filesystem::path& file);

// check_ggml_model_file with its reason put after the name the user knows the file by:
// "{what} is not a model whisper.cpp can run: {reason}".
Result<GgmlModelSummary> check_ggml_model_file(const std::filesystem::path& file, std::string_view what);

}  // namespace quorvel
