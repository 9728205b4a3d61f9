#include "transcriber/tdt_decoder.h"

#include <array>
#include <string>

#include <fmt/ranges.h>

#include "transcriber/onnx_env.h"

namespace quorvel {

namespace {

constexpr std::size_t kDecoderStateSize = static_cast<std::size_t>(kStateLayers * kStateWidth);

// Index of the highest score; on ties the last one wins.
std::size_t argmax(std::span<const float> scores) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (!(scores[best] > scores[i])) best = i;
  }
  return best;
}

std::string describe(const Ort::Value& value) {
  if (!value.IsTensor()) return "not a tensor";
  auto info = value.GetTensorTypeAndShapeInfo();
  return fmt::format("a tensor of {} values and shape [{}]", onnx_element_type_name(info.GetElementType()),
                     fmt::join(info.GetShape(), ", "));
}

bool is_float_tensor(const Ort::Value& value) {
  return value.IsTensor() && value.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

class OnnxJointNetwork final : public JointNetwork {
 public:
  OnnxJointNetwork(Ort::Session& session, const EncoderOutput& encoder)
      : session_(session), encoder_(encoder), frame_(encoder.dim), state_h_(kDecoderStateSize, 0.0f),
        state_c_(kDecoderStateSize, 0.0f) {}

  ParakeetResult<std::span<const float>> step(std::size_t frame, std::int32_t last_token) override {
    for (std::size_t d = 0; d < encoder_.dim; ++d) frame_[d] = encoder_.values[d * encoder_.frames + frame];
    target_ = last_token;
    try {
      const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(encoder_.dim), 1};
      const std::array<std::int64_t, 2> target_shape{1, 1};
      const std::array<std::int64_t, 1> length_shape{1};
      const std::array<std::int64_t, 3> state_shape{kStateLayers, 1, kStateWidth};
      std::array<Ort::Value, 5> inputs{
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), frame_.data(), frame_.size(), frame_shape.data(), 3),
          Ort::Value::CreateTensor<std::int32_t>(onnx_cpu_memory(), &target_, 1, target_shape.data(), 2),
          Ort::Value::CreateTensor<std::int32_t>(onnx_cpu_memory(), &target_length_, 1, length_shape.data(), 1),
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), state_h_.data(), kDecoderStateSize, state_shape.data(), 3),
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), state_c_.data(), kDecoderStateSize, state_shape.data(), 3),
      };
      static constexpr std::array<const char*, 5> kInputs{"encoder_outputs", "targets", "target_length",
                                                          "input_states_1", "input_states_2"};
      static constexpr std::array<const char*, 3> kOutputs{"outputs", "output_states_1", "output_states_2"};
      outputs_ = session_.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                              kOutputs.data(), kOutputs.size());
      const Ort::Value& scores = outputs_[0];
      if (!is_float_tensor(scores)) {
        return parakeet_fail(ParakeetErrorKind::ModelError, "Failed to extract logits: expected a 32-bit float tensor, got {}",
                             describe(scores));
      }
      std::size_t count = scores.GetTensorTypeAndShapeInfo().GetElementCount();
      return std::span<const float>(scores.GetTensorData<float>(), count);
    } catch (const Ort::Exception& e) {
      return parakeet_fail(ParakeetErrorKind::OnnxRuntimeError, "{}", e.what());
    }
  }

  ParakeetResult<void> accept_states() override {
    try {
      PARAKEET_TRY_VOID(take_state(outputs_[1], state_h_, "state_h"));
      PARAKEET_TRY_VOID(take_state(outputs_[2], state_c_, "state_c"));
    } catch (const Ort::Exception& e) {
      return parakeet_fail(ParakeetErrorKind::OnnxRuntimeError, "{}", e.what());
    }
    return {};
  }

 private:
  // A state output that is not a float tensor leaves the state as it was; one of another size
  // would feed the next step a state of the wrong shape.
  static ParakeetResult<void> take_state(const Ort::Value& value, std::vector<float>& state, const char* which) {
    if (!is_float_tensor(value)) return {};
    auto info = value.GetTensorTypeAndShapeInfo();
    auto shape = info.GetShape();
    if (shape.size() < 3 || shape[0] != kStateLayers || shape[1] != 1 || shape[2] != kStateWidth ||
        info.GetElementCount() != kDecoderStateSize) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "Failed to update {}: expected shape [{}, 1, {}], got [{}]",
                           which, kStateLayers, kStateWidth, fmt::join(shape, ", "));
    }
    const float* data = value.GetTensorData<float>();
    state.assign(data, data + kDecoderStateSize);
    return {};
  }

  Ort::Session& session_;
  const EncoderOutput& encoder_;
  std::vector<float> frame_;
  std::int32_t target_ = 0;
  std::int32_t target_length_ = 1;
  std::vector<float> state_h_;
  std::vector<float> state_c_;
  std::vector<Ort::Value> outputs_;
};

}  // namespace

ParakeetResult<EncoderOutput> run_encoder(ParakeetModel& model, const FeatureMatrix& features) {
  const std::size_t frames = features.frames;
  const std::size_t bands = features.bands;
  // The network takes bands × frames; the features are frames × bands.
  std::vector<float> signal(bands * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t b = 0; b < bands; ++b) signal[b * frames + t] = features.values[t * bands + b];
  }
  auto length = static_cast<std::int64_t>(frames);
  try {
    const std::array<std::int64_t, 3> signal_shape{1, static_cast<std::int64_t>(bands), length};
    const std::array<std::int64_t, 1> length_shape{1};
    std::array<Ort::Value, 2> inputs{
        Ort::Value::CreateTensor<float>(onnx_cpu_memory(), signal.data(), signal.size(), signal_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(onnx_cpu_memory(), &length, 1, length_shape.data(), 1),
    };
    static constexpr std::array<const char*, 2> kInputs{"audio_signal", "length"};
    static constexpr std::array<const char*, 2> kOutputs{"outputs", "encoded_lengths"};
    auto outputs = model.encoder.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                                     kOutputs.data(), kOutputs.size());
    const Ort::Value& encoded = outputs[0];
    const Ort::Value& lengths = outputs[1];
    if (!is_float_tensor(encoded)) {
      return parakeet_fail(ParakeetErrorKind::ModelError,
                           "Failed to extract encoder output: expected a 32-bit float tensor, got {}", describe(encoded));
    }
    if (!lengths.IsTensor() ||
        lengths.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      return parakeet_fail(ParakeetErrorKind::ModelError,
                           "Failed to extract encoder lengths: expected a 64-bit integer tensor, got {}", describe(lengths));
    }
    auto shape = encoded.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "Expected 3D encoder output, got shape: [{}]",
                           fmt::join(shape, ", "));
    }
    if (shape[0] < 1) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "Failed to create encoder array: no batch item in shape [{}]",
                           fmt::join(shape, ", "));
    }
    if (lengths.GetTensorTypeAndShapeInfo().GetElementCount() < 1) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "Encoder gave no encoded lengths");
    }
    EncoderOutput out;
    out.dim = static_cast<std::size_t>(shape[1]);
    out.frames = static_cast<std::size_t>(shape[2]);
    const float* data = encoded.GetTensorData<float>();
    out.values.assign(data, data + out.dim * out.frames);
    return out;
  } catch (const Ort::Exception& e) {
    return parakeet_fail(ParakeetErrorKind::OnnxRuntimeError, "{}", e.what());
  }
}

ParakeetResult<std::vector<std::int32_t>> tdt_greedy_decode(std::size_t frames, std::size_t vocab_size,
                                                            JointNetwork& joint) {
  const auto blank = static_cast<std::int32_t>(vocab_size - 1);
  std::vector<std::int32_t> tokens;
  std::int32_t last = blank;
  int emitted_here = 0;
  std::size_t t = 0;
  while (t < frames) {
    PARAKEET_TRY(std::span<const float> scores, joint.step(t, last));
    if (!scores.empty() && scores.size() < vocab_size) {
      return parakeet_fail(ParakeetErrorKind::ModelError,
                           "Failed to extract logits: {} scores for a vocabulary of {} tokens", scores.size(),
                           vocab_size);
    }
    auto token = scores.empty() ? blank : static_cast<std::int32_t>(argmax(scores.first(vocab_size)));
    std::size_t duration = scores.size() > vocab_size + 1 ? argmax(scores.subspan(vocab_size)) : 0;
    if (token != blank) {
      PARAKEET_TRY_VOID(joint.accept_states());
      tokens.push_back(token);
      last = token;
      ++emitted_here;
    }
    if (duration > 0) {
      t += duration;
      emitted_here = 0;
    } else if (token == blank || emitted_here >= kMaxTokensPerFrame) {
      t += 1;
      emitted_here = 0;
    }
  }
  return tokens;
}

ParakeetResult<std::vector<std::int32_t>> tdt_infer(ParakeetModel& model, const FeatureMatrix& features) {
  PARAKEET_TRY(EncoderOutput encoded, run_encoder(model, features));
  OnnxJointNetwork joint(model.decoder_joint, encoded);
  return tdt_greedy_decode(encoded.frames, model.vocab_size(), joint);
}

}  // namespace quorvel
