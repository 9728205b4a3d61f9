#include "transcriber/parakeet_model.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include <fmt/ranges.h>

#include "common/files.h"
#include "common/log.h"
#include "transcriber/onnx_env.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParakeetModelLog = "quorvel_lib::transcriber::parakeet";
constexpr int kParakeetThreads = 4;
constexpr std::int64_t kAny = -1;

std::optional<fs::path> first_existing(const fs::path& folder, std::span<const char* const> names) {
  for (const char* name : names) {
    fs::path candidate = folder / name;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// What the decoder needs of one declared input or output. Dimensions given as kAny, and
// dimensions the network leaves symbolic, are not checked.
struct TensorContract {
  const char* name;
  ONNXTensorElementDataType type;
  std::size_t min_rank;
  std::size_t max_rank;  // 0: no limit
  std::vector<std::int64_t> dims;
};

struct Declared {
  std::string name;
  Ort::TypeInfo info{nullptr};
};

std::vector<Declared> declared(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<Declared> out;
  std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    auto name = inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
    out.push_back({name.get(), inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i)});
  }
  return out;
}

// Checks the declared tensors against the contracts; returns the declared shape of each contract
// (empty when the network declares none). With `exact`, a declared tensor that no contract
// names is refused too: the decoder would not feed it.
ParakeetResult<std::vector<std::vector<std::int64_t>>> check_tensors(std::string_view network, std::string_view role,
                                                                     const std::vector<Declared>& tensors,
                                                                     std::span<const TensorContract> contracts,
                                                                     bool exact) {
  std::vector<std::vector<std::int64_t>> shapes;
  for (const TensorContract& c : contracts) {
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const Declared& d) { return d.name == c.name; });
    if (it == tensors.end()) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "{} network has no {} \"{}\"", network, role, c.name);
    }
    if (it->info.GetONNXType() != ONNX_TYPE_TENSOR) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "{} network {} \"{}\" is not a tensor", network, role, c.name);
    }
    auto tensor = it->info.GetTensorTypeAndShapeInfo();
    if (tensor.GetElementType() != c.type) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "{} network {} \"{}\" holds {} values, expected {}", network,
                           role, c.name, onnx_element_type_name(tensor.GetElementType()), onnx_element_type_name(c.type));
    }
    std::vector<std::int64_t> shape;
    if (tensor.HasShape()) {
      shape = tensor.GetShape();
      if (shape.size() < c.min_rank || (c.max_rank != 0 && shape.size() > c.max_rank)) {
        return parakeet_fail(ParakeetErrorKind::ModelError, "{} network {} \"{}\" has {} dimensions, expected {}{}",
                             network, role, c.name, shape.size(), c.max_rank == c.min_rank ? "" : "at least ",
                             c.min_rank);
      }
      for (std::size_t i = 0; i < c.dims.size() && i < shape.size(); ++i) {
        if (c.dims[i] != kAny && shape[i] > 0 && shape[i] != c.dims[i]) {
          return parakeet_fail(ParakeetErrorKind::ModelError,
                               "{} network {} \"{}\" has shape [{}], expected {} at dimension {}", network, role,
                               c.name, fmt::join(shape, ", "), c.dims[i], i);
        }
      }
    }
    shapes.push_back(std::move(shape));
  }
  if (exact) {
    for (const Declared& d : tensors) {
      bool known = std::any_of(contracts.begin(), contracts.end(), [&](const TensorContract& c) { return d.name == c.name; });
      if (!known) {
        return parakeet_fail(ParakeetErrorKind::ModelError, "{} network needs the {} \"{}\", which is not part of the model format",
                             network, role, d.name);
      }
    }
  }
  return shapes;
}

std::int64_t dim_or_any(const std::vector<std::int64_t>& shape, std::size_t i) {
  return i < shape.size() && shape[i] > 0 ? shape[i] : kAny;
}

ParakeetResult<void> check_networks(const ParakeetModel& model) {
  constexpr auto kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  constexpr auto kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  constexpr auto kInt32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  const auto bands = static_cast<std::int64_t>(model.features.feature_size);

  const std::array<TensorContract, 2> encoder_inputs{{
      {"audio_signal", kFloat, 3, 3, {kAny, bands, kAny}},
      {"length", kInt64, 1, 1, {}},
  }};
  const std::array<TensorContract, 2> encoder_outputs{{
      {"outputs", kFloat, 3, 3, {}},
      {"encoded_lengths", kInt64, 0, 0, {}},
  }};
  const std::array<TensorContract, 5> decoder_inputs{{
      {"encoder_outputs", kFloat, 3, 3, {kAny, kAny, kAny}},
      {"targets", kInt32, 2, 2, {}},
      {"target_length", kInt32, 1, 1, {}},
      {"input_states_1", kFloat, 3, 3, {kStateLayers, kAny, kStateWidth}},
      {"input_states_2", kFloat, 3, 3, {kStateLayers, kAny, kStateWidth}},
  }};
  const std::array<TensorContract, 3> decoder_outputs{{
      {"outputs", kFloat, 0, 0, {}},
      {"output_states_1", kFloat, 3, 0, {kStateLayers, kAny, kStateWidth}},
      {"output_states_2", kFloat, 3, 0, {kStateLayers, kAny, kStateWidth}},
  }};

  PARAKEET_TRY_VOID(check_tensors("encoder", "input", declared(model.encoder, true), encoder_inputs, true));
  PARAKEET_TRY(auto enc_out, check_tensors("encoder", "output", declared(model.encoder, false), encoder_outputs, false));
  PARAKEET_TRY(auto dec_in, check_tensors("decoder_joint", "input", declared(model.decoder_joint, true), decoder_inputs, true));
  PARAKEET_TRY(auto dec_out, check_tensors("decoder_joint", "output", declared(model.decoder_joint, false), decoder_outputs, false));

  std::int64_t encoder_dim = dim_or_any(enc_out[0], 1);
  std::int64_t decoder_dim = dim_or_any(dec_in[0], 1);
  if (encoder_dim != kAny && decoder_dim != kAny && encoder_dim != decoder_dim) {
    return parakeet_fail(ParakeetErrorKind::ModelError,
                         "encoder network gives {} channels a frame but the decoder_joint network takes {}", encoder_dim,
                         decoder_dim);
  }
  // With the score axis fixed, the symbolic dimensions can only be the batch and step axes, which
  // are 1 in every run.
  const auto& scores = dec_out[0];
  if (!scores.empty() && scores.back() > 0) {
    std::int64_t count = 1;
    for (std::int64_t d : scores) count *= std::max<std::int64_t>(d, 1);
    if (static_cast<std::size_t>(count) < model.vocab_size()) {
      return parakeet_fail(ParakeetErrorKind::ModelError,
                           "decoder_joint network gives {} scores, fewer than the {} tokens of vocab.txt", count,
                           model.vocab_size());
    }
  }
  return {};
}

}  // namespace

std::optional<fs::path> find_encoder_file(const fs::path& folder) {
  static constexpr std::array<const char*, 3> kNames{"encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx"};
  if (auto found = first_existing(folder, kNames)) return found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.starts_with("encoder") && name.ends_with(".onnx")) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> find_decoder_joint_file(const fs::path& folder) {
  static constexpr std::array<const char*, 4> kNames{"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx",
                                                     "decoder_joint.onnx", "decoder-model.onnx"};
  return first_existing(folder, kNames);
}

ParakeetResult<ParakeetModel> load_parakeet_model(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return parakeet_fail(ParakeetErrorKind::ConfigError, "TDT model path must be a directory: {}", folder.string());
  }
  fs::path vocab_path = folder / "vocab.txt";
  if (!path_exists(vocab_path)) {
    return parakeet_fail(ParakeetErrorKind::ConfigError, "vocab.txt not found in {}", folder.string());
  }

  ParakeetModel model;
  PARAKEET_TRY(model.vocabulary, read_vocabulary(vocab_path));

  auto encoder_path = find_encoder_file(folder);
  if (!encoder_path) return parakeet_fail(ParakeetErrorKind::ConfigError, "No encoder model found in {}", folder.string());
  auto decoder_path = find_decoder_joint_file(folder);
  if (!decoder_path) {
    return parakeet_fail(ParakeetErrorKind::ConfigError, "No decoder_joint model found in {}", folder.string());
  }
  model.encoder_path = *encoder_path;
  model.decoder_joint_path = *decoder_path;
  // ONNX Runtime opens the files itself, and would wait on a FIFO put in their place.
  for (const fs::path& path : {model.encoder_path, model.decoder_joint_path}) {
    if (auto file = open_regular(path, O_RDONLY); !file) {
      return parakeet_fail(ParakeetErrorKind::ConfigError, "Failed to open {}: {}", path.string(), file.error().what());
    }
  }

  try {
    Ort::Env& env = onnx_env();
    model.encoder = Ort::Session(env, model.encoder_path.c_str(), cpu_session_options(kParakeetThreads));
    model.decoder_joint = Ort::Session(env, model.decoder_joint_path.c_str(), cpu_session_options(kParakeetThreads));
    PARAKEET_TRY_VOID(check_networks(model));
  } catch (const Ort::Exception& e) {
    return parakeet_fail(ParakeetErrorKind::OnnxRuntimeError, "{}", e.what());
  }

  model.filterbank = mel_filterbank(model.features.n_fft, model.features.feature_size, model.features.sample_rate);
  model.fft = RealFft(static_cast<std::size_t>(model.features.n_fft));
  log::info(kParakeetModelLog, "transducer model loaded: encoder {}, decoder {}, {} tokens", model.encoder_path.string(),
            model.decoder_joint_path.string(), model.vocab_size());
  return model;
}

}  // namespace quorvel
