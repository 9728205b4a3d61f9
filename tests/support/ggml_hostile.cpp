// Hostile whisper ggml files, each the sound micro model with one change.
#include <algorithm>

#include "support/ggml_tiny_writer.h"

namespace quorvel::test {
namespace {

GgmlModelFile sound() { return micro_model(); }
GgmlModelFile sound(const WhisperDims& dims) { return random_ggml_model(dims, 7, 1000); }

GgmlTensorRecord& tensor(GgmlModelFile& m, const std::string& name) {
  return *std::find_if(m.tensors.begin(), m.tensors.end(), [&](const GgmlTensorRecord& t) { return t.name == name; });
}

// Gives a tensor new dimensions and data to fill them, so that only its shape is wrong.
void reshape(GgmlModelFile& m, const std::string& name, std::vector<std::int32_t> ne) {
  auto& t = tensor(m, name);
  std::size_t count = 1;
  for (auto n : ne) count *= static_cast<std::size_t>(n);
  WeightRng rng{3};
  t.data = random_tensor_data(count, t.type, rng, 0.05f);
  t.ne = std::move(ne);
}

}  // namespace

std::vector<HostileGgmlModel> hostile_ggml_models() {
  std::vector<HostileGgmlModel> out;
  auto add = [&](std::string what, std::string reason, GgmlModelFile file) {
    out.push_back({std::move(what), std::move(reason), std::move(file)});
  };

  // whisper.cpp 1.9.1 crashes or aborts on these, while it loads or at its first transcription.
  auto trailing = sound();
  trailing.trailing = std::string("\x40\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12) + std::string(256, '\x7f');
  add("a stray record after the last tensor", "a tensor record with 64 dimensions, where whisper.cpp reads 1 to 3",
      std::move(trailing));

  auto heads = micro_dims();
  heads.n_audio_head = 3;
  add("attention heads that do not divide the width", "3 encoder attention heads, which do not divide the width of 8",
      sound(heads));

  auto text_heads = micro_dims();
  text_heads.n_text_head = 5;
  add("decoder heads that do not divide the width", "5 decoder attention heads, which do not divide the width of 8",
      sound(text_heads));

  auto widths = micro_dims();
  widths.n_text_state = 16;
  add("a decoder wider than the encoder", "an encoder width of 8 and a decoder width of 16", sound(widths));

  auto long_vocabulary = sound();
  long_vocabulary.tokens.resize(static_cast<std::size_t>(long_vocabulary.dims.n_vocab) + 1, "x");
  add("a vocabulary longer than the header's token count", "a vocabulary of 51865 tokens, more than the 51864 of its header",
      std::move(long_vocabulary));

  // whisper.cpp's own converter writes such files: every weight f32, the convolutions too, which
  // its CPU code runs only from f16 kernels (an assertion ends the process at the first speech).
  auto f32 = sound();
  f32.ftype = 0;
  for (auto& t : f32.tensors) {
    if (t.type != 1) continue;
    WeightRng rng{5};
    std::size_t count = 1;
    for (auto n : t.ne) count *= static_cast<std::size_t>(n);
    t.type = 0;
    t.data = random_tensor_data(count, 0, rng, 0.05f);
  }
  add("f32 weights", "weight type 0 (f32), whose convolutions whisper.cpp cannot run", std::move(f32));

  // Decoding looks the blank token up by its text, and throws where the vocabulary lacks it.
  auto no_blank = sound();
  no_blank.tokens.front() = "x";
  add("a vocabulary without the blank token", "a vocabulary without the token \" \", which whisper.cpp looks up while decoding",
      std::move(no_blank));

  auto bad_ftype = sound();
  bad_ftype.ftype = 4;
  add("a weight type whisper.cpp does not write", "weight type 4, which whisper.cpp does not write", std::move(bad_ftype));

  // These it reads past its arrays or its file, or runs with special tokens past the logits and
  // a spectrogram of the wrong height: the outcome is luck.
  auto five_dims = sound();
  tensor(five_dims, "decoder.ln.bias").ne = {8, 1, 1, 1, 1};
  add("a tensor with five dimensions", "a tensor record with 5 dimensions, where whisper.cpp reads 1 to 3",
      std::move(five_dims));

  auto audio_ctx = micro_dims();
  audio_ctx.n_audio_ctx = 1000;
  add("an audio context other than the encoder's", "an audio context of 1000 positions, where whisper.cpp's encoder makes 1500",
      sound(audio_ctx));

  auto text_ctx = micro_dims();
  text_ctx.n_text_ctx = 2;
  add("a text context shorter than the start sequence",
      "a text context of 2 positions, too short for whisper.cpp's start sequence", sound(text_ctx));

  auto few_tokens = micro_dims();
  few_tokens.n_vocab = 51000;
  add("a vocabulary too small for the special tokens", "51000 tokens, where whisper.cpp runs 51864 to 51866",
      sound(few_tokens));

  auto filters = sound();
  filters.filters.resize(64 * 201);
  add("a mel filter block for another number of bins",
      "a mel filter block of 64 × 201 values, where whisper.cpp expects 80 × 201", std::move(filters));

  auto unknown_type = sound();
  tensor(unknown_type, "encoder.ln_post.bias").type = 99;
  add("a tensor of a type ggml does not know", "tensor encoder.ln_post.bias stored as type 99, where whisper.cpp expects f32",
      std::move(unknown_type));

  auto cut = sound();
  cut.size = ggml_model_bytes(cut).size() - 10;
  add("a file cut inside its last tensor", "the file ends inside the data of tensor decoder.ln.bias", std::move(cut));

  auto cut_vocabulary = sound();
  cut_vocabulary.size = 48 + 8 + 80 * 201 * 4 + 4 + 6;
  add("a file cut inside its vocabulary", "the file ends inside its vocabulary", std::move(cut_vocabulary));

  // These it refuses itself.
  auto unknown = sound();
  tensor(unknown, "encoder.blocks.0.mlp.0.bias").name = "encoder.blocks.0.mlp.9.bias";
  add("a tensor whisper.cpp does not know",
      "tensor encoder.blocks.0.mlp.9.bias, which whisper.cpp does not load for a model of this size", std::move(unknown));

  auto missing = sound();
  missing.tensors.erase(missing.tensors.begin() + 3);
  add("a missing tensor", "no tensor encoder.conv2.weight", std::move(missing));

  auto twice = sound();
  twice.tensors.push_back(twice.tensors.back());
  add("a tensor written twice", "tensor decoder.ln.bias twice", std::move(twice));

  auto shape = sound();
  reshape(shape, "encoder.blocks.0.mlp.0.weight", {32, 8});
  add("a tensor of another shape", "tensor encoder.blocks.0.mlp.0.weight of shape [32, 8], where whisper.cpp expects [8, 32]",
      std::move(shape));
  return out;
}

}  // namespace quorvel::test
