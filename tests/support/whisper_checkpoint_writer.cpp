#include "support/whisper_checkpoint_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::test {
namespace {

using Json = nlohmann::ordered_json;

// Hugging Face names of the ggml tensor names, built here from the model's own vocabulary of
// names rather than taken from the converter.
std::string hf_name(const std::string& ggml) {
  static const std::map<std::string, std::string> fixed = {
      {"encoder.positional_embedding", "encoder.embed_positions.weight"},
      {"encoder.ln_post.weight", "encoder.layer_norm.weight"},
      {"encoder.ln_post.bias", "encoder.layer_norm.bias"},
      {"decoder.token_embedding.weight", "decoder.embed_tokens.weight"},
      {"decoder.positional_embedding", "decoder.embed_positions.weight"},
      {"decoder.ln.weight", "decoder.layer_norm.weight"},
      {"decoder.ln.bias", "decoder.layer_norm.bias"},
  };
  static const std::vector<std::pair<std::string, std::string>> block = {
      {"cross_attn_ln.", "encoder_attn_layer_norm."}, {"cross_attn.query.", "encoder_attn.q_proj."},
      {"cross_attn.key.", "encoder_attn.k_proj."},    {"cross_attn.value.", "encoder_attn.v_proj."},
      {"cross_attn.out.", "encoder_attn.out_proj."},  {"attn_ln.", "self_attn_layer_norm."},
      {"attn.query.", "self_attn.q_proj."},           {"attn.key.", "self_attn.k_proj."},
      {"attn.value.", "self_attn.v_proj."},           {"attn.out.", "self_attn.out_proj."},
      {"mlp_ln.", "final_layer_norm."},               {"mlp.0.", "fc1."},
      {"mlp.2.", "fc2."},
  };
  if (auto it = fixed.find(ggml); it != fixed.end()) return it->second;
  auto blocks = ggml.find(".blocks.");
  if (blocks == std::string::npos) return ggml;  // the convolutions keep their names
  auto side = ggml.substr(0, blocks);
  auto rest = ggml.substr(blocks + 8);
  auto dot = rest.find('.');
  auto layer = rest.substr(0, dot);
  auto tail = rest.substr(dot + 1);
  for (const auto& [from, to] : block) {
    if (tail.starts_with(from)) return fmt::format("{}.layers.{}.{}{}", side, layer, to, tail.substr(from.size()));
  }
  return ggml;
}

std::uint64_t name_hash(const std::string& name) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::size_t element_count(const std::vector<std::uint64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

std::uint16_t to_bf16(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return static_cast<std::uint16_t>(bits >> 16);  // truncation: any bfloat16 value will do
}

float from_bf16(std::uint16_t b) {
  std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// The tensor's bytes as the checkpoint stores them: values from a generator seeded by the tensor's
// name, so they do not depend on the order of writing.
std::string checkpoint_bytes(const CheckpointTensor& t, std::uint64_t seed) {
  WeightRng rng{seed ^ name_hash(t.name)};
  const bool norm_weight = t.name.ends_with("layer_norm.weight");
  const bool bias = t.name.ends_with(".bias");
  const std::size_t n = element_count(t.shape);
  const std::size_t size = t.dtype == "F32" ? 4 : 2;
  std::string out(n * size, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    float v = norm_weight ? 1.0f : bias ? rng.uniform() * 0.01f : rng.uniform() * 0.05f;
    if (t.dtype == "F32") {
      std::memcpy(out.data() + 4 * i, &v, 4);
    } else {
      std::uint16_t h = t.dtype == "F16" ? fp32_to_fp16(v) : to_bf16(v);
      std::memcpy(out.data() + 2 * i, &h, 2);
    }
  }
  return out;
}

float checkpoint_value(const std::string& bytes, const std::string& dtype, std::size_t i) {
  if (dtype == "F32") {
    float v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  std::uint16_t h;
  std::memcpy(&h, bytes.data() + 2 * i, 2);
  return dtype == "F16" ? fp16_to_fp32(h) : from_bf16(h);
}

// Raw bytes and their text in a byte-level vocabulary: printable bytes stand for themselves, the
// rest for U+0100 onwards in increasing order.
std::string byte_level_text(const std::string& raw) {
  std::string out;
  for (unsigned char b : raw) {
    unsigned code;
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) {
      code = b;
    } else {
      unsigned n = 0;
      for (unsigned c = 0; c < b; ++c) {
        if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174)) ++n;
      }
      code = 0x100 + n;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

struct Token {
  std::string text;  // as in vocab.json
  std::string raw;   // as in the ggml file
};

std::vector<Token> ordinary_tokens(std::int32_t n_words) {
  std::vector<Token> tokens;
  // whisper.cpp looks up " ", " -", " '" and "." by text while decoding.
  for (const char* raw : {" ", " -", " '", ".", "\n", "\xC3\xA9", "\t\x7F", "\xFF\x00"}) {
    std::string r = raw;
    if (r == "\xFF") r.push_back('\0');
    tokens.push_back({byte_level_text(r), r});
  }
  // A character outside the byte table stands for its own UTF-8 bytes.
  tokens.push_back({"\xE2\x82\xAC", "\xE2\x82\xAC"});
  for (auto i = static_cast<std::int32_t>(tokens.size()); i < n_words; ++i) {
    auto raw = fmt::format(" w{}", i);
    tokens.push_back({byte_level_text(raw), raw});
  }
  tokens.resize(static_cast<std::size_t>(n_words));
  return tokens;
}

bool write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string length_prefixed(const std::string& header) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header;
}

}  // namespace

std::vector<CheckpointTensor> checkpoint_tensors(const CheckpointOptions& o) {
  std::vector<CheckpointTensor> tensors;
  std::size_t k = 0;
  for (const auto& spec : whisper_tensor_layout(o.dims)) {
    CheckpointTensor t;
    t.name = (o.model_prefix ? "model." : "") + hf_name(spec.name);
    for (auto it = spec.ne.rbegin(); it != spec.ne.rend(); ++it) t.shape.push_back(static_cast<std::uint64_t>(*it));
    // The convolution biases are vectors in the checkpoint; ggml keeps them as [1, n].
    if (spec.name == "encoder.conv1.bias" || spec.name == "encoder.conv2.bias") t.shape = {t.shape[0]};
    t.dtype = o.dtypes[k++ % o.dtypes.size()];
    t.ggml_name = spec.name;
    tensors.push_back(std::move(t));
  }
  // The output projection shares the token embedding in Whisper; the converter leaves it out.
  tensors.push_back({"proj_out.weight", {4, static_cast<std::uint64_t>(o.dims.n_text_state)}, "F32", ""});
  // Data order differs from the header's alphabetical order: decoder first, then the encoder.
  std::stable_partition(tensors.begin(), tensors.end(),
                        [](const CheckpointTensor& t) { return t.name.find("decoder") != std::string::npos; });
  if (o.edit) o.edit(tensors);
  return tensors;
}

std::string checkpoint_config_json(const CheckpointOptions& o) {
  const auto& d = o.dims;
  Json config = {{"architectures", {"WhisperForConditionalGeneration"}},
                 {"model_type", "whisper"},
                 {"d_model", d.n_audio_state},
                 {"vocab_size", d.n_vocab},
                 {"max_source_positions", d.n_audio_ctx},
                 {"encoder_attention_heads", d.n_audio_head},
                 {"encoder_layers", d.n_audio_layer},
                 {"max_target_positions", d.n_text_ctx},
                 {"decoder_attention_heads", d.n_text_head},
                 {"decoder_layers", d.n_text_layer},
                 {"num_mel_bins", d.n_mels},
                 {"torch_dtype", "float32"}};
  return config.dump(2);
}

std::vector<SafetensorsPrefix> checkpoint_safetensors_prefixes(const CheckpointOptions& o) {
  const auto tensors = checkpoint_tensors(o);
  const auto shards = static_cast<std::size_t>(std::max(o.shards, 1));
  std::vector<SafetensorsPrefix> out;
  for (std::size_t s = 0; s < shards; ++s) {
    std::map<std::string, Json> entries;  // the header lists tensors by name, as safetensors does
    std::uint64_t offset = 0;
    for (std::size_t i = tensors.size() * s / shards; i < tensors.size() * (s + 1) / shards; ++i) {
      const auto& t = tensors[i];
      const std::uint64_t size = element_count(t.shape) * (t.dtype == "F32" ? 4 : 2);
      entries[t.name] = Json{{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + size}}};
      offset += size;
    }
    Json header = Json::object();
    header["__metadata__"] = {{"format", "pt"}};
    for (auto& [name, entry] : entries) header[name] = std::move(entry);
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    SafetensorsPrefix prefix;
    prefix.name = shards == 1 ? std::string("model.safetensors")
                              : fmt::format("model-{:05}-of-{:05}.safetensors", s + 1, shards);
    prefix.bytes = length_prefixed(text);
    prefix.file_size = prefix.bytes.size() + offset;
    out.push_back(std::move(prefix));
  }
  return out;
}

std::optional<CheckpointFiles> write_whisper_checkpoint(const std::filesystem::path& dir, const CheckpointOptions& o) {
  std::filesystem::create_directories(dir);
  CheckpointFiles files;
  files.config = dir / "config.json";
  if (!write_bytes(files.config, checkpoint_config_json(o))) return std::nullopt;

  // Keys in reverse id order: readers must sort by id, not trust the file's order. The text is
  // put together by hand: an ordered JSON object searches its keys on every insertion.
  auto tokens = ordinary_tokens(o.n_words);
  std::string vocab = "{";
  auto entry = [&vocab](const std::string& text, std::int32_t id) {
    if (vocab.size() > 1) vocab += ',';
    vocab += Json(text).dump() + ':' + std::to_string(id);
  };
  entry("<|startoftranscript|>", o.n_words + 1);
  entry("<|endoftext|>", o.n_words);
  for (auto i = static_cast<std::int32_t>(tokens.size()) - 1; i >= 0; --i) entry(tokens[static_cast<std::size_t>(i)].text, i);
  entry("<|en|>", o.n_words + 2);
  vocab += '}';
  if (o.tokenizer_json) {
    files.vocabulary = dir / "tokenizer.json";
    auto doc = R"({"version":"1.0","model":{"type":"BPE","vocab":)" + vocab + R"(,"merges":[]}})";
    if (!write_bytes(files.vocabulary, doc)) return std::nullopt;
  } else {
    files.vocabulary = dir / "vocab.json";
    if (!write_bytes(files.vocabulary, vocab)) return std::nullopt;
  }

  const auto tensors = checkpoint_tensors(o);
  const auto prefixes = checkpoint_safetensors_prefixes(o);
  const auto shards = prefixes.size();
  for (std::size_t s = 0; s < shards; ++s) {
    files.weights.push_back(dir / prefixes[s].name);
    std::ofstream out(files.weights.back(), std::ios::binary | std::ios::trunc);
    out.write(prefixes[s].bytes.data(), static_cast<std::streamsize>(prefixes[s].bytes.size()));
    for (std::size_t i = tensors.size() * s / shards; i < tensors.size() * (s + 1) / shards; ++i) {
      auto bytes = checkpoint_bytes(tensors[i], o.seed);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!out) return std::nullopt;
  }
  return files;
}

bool write_checkpoint_as_ggml_f16(const std::filesystem::path& path, const CheckpointOptions& o,
                                  std::span<const float> mel_filters) {
  GgmlModelFile m;
  m.dims = o.dims;
  m.ftype = 1;
  m.filters.assign(mel_filters.begin(), mel_filters.end());
  for (auto& token : ordinary_tokens(o.n_words)) m.tokens.push_back(std::move(token.raw));
  for (const auto& t : checkpoint_tensors(o)) {
    if (t.ggml_name.empty()) continue;
    GgmlTensorRecord r;
    r.name = t.ggml_name;
    for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) r.ne.push_back(static_cast<std::int32_t>(*it));
    const bool conv_bias = t.ggml_name == "encoder.conv1.bias" || t.ggml_name == "encoder.conv2.bias";
    if (conv_bias) r.ne.insert(r.ne.begin(), 1);
    const bool f32 = r.ne.size() < 2 || conv_bias || t.ggml_name.ends_with("positional_embedding");
    r.type = f32 ? 0 : 1;
    const auto bytes = checkpoint_bytes(t, o.seed);
    const std::size_t n = element_count(t.shape);
    r.data.resize(n * (f32 ? 4 : 2));
    for (std::size_t i = 0; i < n; ++i) {
      float v = checkpoint_value(bytes, t.dtype, i);
      if (f32) {
        std::memcpy(r.data.data() + 4 * i, &v, 4);
      } else {
        std::uint16_t h = fp32_to_fp16(v);
        std::memcpy(r.data.data() + 2 * i, &h, 2);
      }
    }
    m.tensors.push_back(std::move(r));
  }
  return write_ggml_model(path, m);
}

bool write_raw_safetensors(const std::filesystem::path& path, const std::string& header_json, const std::string& data) {
  return write_bytes(path, length_prefixed(header_json) + data);
}

}  // namespace quorvel::test
