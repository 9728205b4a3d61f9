#pragma once
// Greedy token-and-duration transducer decoding: the encoder runs once over the whole buffer, then
// the joint decoder runs step by step, each step choosing a token and how many encoder frames to
// skip.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transcriber/parakeet_error.h"
#include "transcriber/parakeet_model.h"
#include "transcriber/transducer_features.h"

namespace quorvel {

// The most tokens emitted at one encoder frame before the decoder moves on regardless.
inline constexpr int kMaxTokensPerFrame = 10;

// Batch item 0 of the encoder's output: `dim` channels × `frames` encoded frames, row-major.
struct EncoderOutput {
  std::size_t dim = 0;
  std::size_t frames = 0;
  std::vector<float> values;
};

ParakeetResult<EncoderOutput> run_encoder(ParakeetModel& model, const FeatureMatrix& features);

// The joint decoder as the greedy loop drives it. It holds the recurrent states, which start at
// zero; a step does not change them until the loop accepts what it produced.
class JointNetwork {
 public:
  virtual ~JointNetwork() = default;
  // Scores for encoder frame `frame` after `last_token`: the vocabulary's token scores followed by
  // the duration scores. The span stays valid until the next step.
  virtual ParakeetResult<std::span<const float>> step(std::size_t frame, std::int32_t last_token) = 0;
  // Makes the states of the last step the current ones; called when that step emitted a token.
  virtual ParakeetResult<void> accept_states() = 0;
};

// Walks `frames` encoder frames with a vocabulary of `vocab_size` tokens, the last one the blank;
// returns the emitted token ids in order.
ParakeetResult<std::vector<std::int32_t>> tdt_greedy_decode(std::size_t frames, std::size_t vocab_size,
                                                            JointNetwork& joint);

// The encoder, then the greedy loop over the model's joint decoder.
ParakeetResult<std::vector<std::int32_t>> tdt_infer(ParakeetModel& model, const FeatureMatrix& features);

}  // namespace quorvel
