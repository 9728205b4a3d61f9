#pragma once
// A transducer speech model folder (token-and-duration transducer: an encoder network, a joint
// decoder network and "vocab.txt") opened for transcription on ONNX Runtime's CPU provider.

#include <cstddef>
#include <filesystem>
#include <optional>

#include <onnxruntime_cxx_api.h>

#include "transcriber/parakeet_error.h"
#include "transcriber/real_fft.h"
#include "transcriber/transducer_features.h"
#include "transcriber/vocabulary.h"

namespace quorvel {

// The shape of the joint decoder's recurrent states, each of "input_states_1" and "input_states_2".
inline constexpr std::int64_t kStateLayers = 2;
inline constexpr std::int64_t kStateWidth = 640;

struct ParakeetModel {
  std::filesystem::path encoder_path;
  std::filesystem::path decoder_joint_path;
  Ort::Session encoder{nullptr};
  Ort::Session decoder_joint{nullptr};
  Vocabulary vocabulary;  // its last slot is the blank token
  FeatureConfig features;
  MelFilterbank filterbank;
  RealFft fft{512};

  std::size_t vocab_size() const { return vocabulary.size(); }
};

// The network files a folder offers: the first of the known names that exists, and for the
// encoder, failing that, the first listed "encoder*.onnx". Nothing when there is none.
std::optional<std::filesystem::path> find_encoder_file(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_decoder_joint_file(const std::filesystem::path& folder);

// Opens the model in `folder`. Besides the folder's files, the networks' declared inputs and
// outputs are checked against what the decoder feeds and reads, so that a network of another
// family is refused here with its name in the error rather than failing in the middle of a
// transcription.
ParakeetResult<ParakeetModel> load_parakeet_model(const std::filesystem::path& folder);

}  // namespace quorvel
