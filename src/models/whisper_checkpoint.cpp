#include "models/whisper_checkpoint.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "models/ggml_model_file.h"

namespace quorvel {
namespace {

using json::Json;

constexpr std::string_view kEndOfText = "<|endoftext|>";

// --- token map --------------------------------------------------------------------------------

// Collects the (token, id) pairs of a vocab.json (the top-level object) or of a tokenizer.json
// (the object at /model/vocab) in file order, without building the whole document: a DOM of an
// ordered object costs a linear search per key, and vocabularies have tens of thousands of keys.
class TokenPairs : public nlohmann::json_sax<Json> {
 public:
  struct Pair {
    std::string token;
    std::optional<std::uint64_t> id;
  };
  struct Map {
    std::vector<Pair> pairs;
    std::unordered_map<std::string, std::size_t> index;
    void put(const std::string& token, std::optional<std::uint64_t> id) {
      // A repeated key keeps its first place and its last value, as JSON object readers do.
      auto [it, fresh] = index.emplace(token, pairs.size());
      if (fresh) {
        pairs.push_back({token, id});
      } else {
        pairs[it->second].id = id;
      }
    }
  };

  bool root_is_object = false;
  bool has_model_vocab = false;
  bool model_vocab_is_object = false;
  Map top;
  Map model_vocab;
  std::string error;

  bool null() override { return value(std::nullopt, false); }
  bool boolean(bool) override { return value(std::nullopt, false); }
  bool number_integer(number_integer_t v) override {
    return value(v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt, false);
  }
  bool number_unsigned(number_unsigned_t v) override { return value(v, false); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt, false); }
  bool string(string_t&) override { return value(std::nullopt, false); }
  bool binary(binary_t&) override { return value(std::nullopt, false); }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    value(std::nullopt, true);
    frames_.push_back({true, {}});
    return true;
  }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    value(std::nullopt, false);
    frames_.push_back({false, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    if (auto at = error.find("] "); error.starts_with("[json.exception") && at != std::string::npos) {
      error.erase(0, at + 2);
    }
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
  };

  bool too_deep() {
    if (frames_.size() < static_cast<std::size_t>(json::kMaxDepth)) return false;
    error = fmt::format("nesting deeper than {} levels", json::kMaxDepth);
    return true;
  }

  bool in_object_path(std::initializer_list<std::string_view> keys) const {
    if (frames_.size() != keys.size() + 1) return false;
    std::size_t i = 0;
    for (auto k : keys) {
      if (!frames_[i].object || frames_[i].key != k) return false;
      ++i;
    }
    return frames_.back().object;
  }

  bool value(std::optional<std::uint64_t> id, bool object) {
    if (frames_.empty()) {
      root_is_object = object;
    } else if (in_object_path({})) {
      top.put(frames_.back().key, id);
    } else if (in_object_path({"model"}) && frames_.back().key == "vocab") {
      // A later "vocab" key replaces an earlier one.
      has_model_vocab = true;
      model_vocab_is_object = object;
      model_vocab = {};
    } else if (in_object_path({"model", "vocab"})) {
      model_vocab.put(frames_.back().key, id);
    }
    return true;
  }

  std::vector<Frame> frames_;
};

// The inverse of the byte-level table of GPT-2 style tokenizers: printable bytes stand for
// themselves, the other 68 bytes for U+0100 … U+0143 in increasing order.
std::optional<std::uint8_t> byte_of(char32_t c) {
  static const auto table = [] {
    std::array<std::uint8_t, 68> others{};
    std::size_t n = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      if (!printable) others[n++] = static_cast<std::uint8_t>(b);
    }
    return others;
  }();
  if ((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255)) return static_cast<std::uint8_t>(c);
  if (c >= 0x100 && c <= 0x143) return table[c - 0x100];
  return std::nullopt;
}

std::string token_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (auto b = byte_of(c)) {
      out.push_back(static_cast<char>(*b));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// --- tensor names -------------------------------------------------------------------------------

std::optional<std::string_view> fixed_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"encoder.conv1.weight", "encoder.conv1.weight"},
      {"encoder.conv1.bias", "encoder.conv1.bias"},
      {"encoder.conv2.weight", "encoder.conv2.weight"},
      {"encoder.conv2.bias", "encoder.conv2.bias"},
      {"encoder.embed_positions.weight", "encoder.positional_embedding"},
      {"encoder.layer_norm.weight", "encoder.ln_post.weight"},
      {"encoder.layer_norm.bias", "encoder.ln_post.bias"},
      {"decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
      {"decoder.embed_positions.weight", "decoder.positional_embedding"},
      {"decoder.layer_norm.weight", "decoder.ln.weight"},
      {"decoder.layer_norm.bias", "decoder.ln.bias"},
  };
  for (const auto& [from, to] : kFixed) {
    if (from == name) return to;
  }
  return std::nullopt;
}

std::optional<std::string_view> layer_middle(std::string_view middle, bool decoder) {
  struct Row {
    std::string_view from, to;
    bool decoder_only;
  };
  static constexpr Row kRows[] = {
      {"self_attn.q_proj", "attn.query", false},
      {"self_attn.k_proj", "attn.key", false},
      {"self_attn.v_proj", "attn.value", false},
      {"self_attn.out_proj", "attn.out", false},
      {"self_attn_layer_norm", "attn_ln", false},
      {"fc1", "mlp.0", false},
      {"fc2", "mlp.2", false},
      {"final_layer_norm", "mlp_ln", false},
      {"encoder_attn.q_proj", "cross_attn.query", true},
      {"encoder_attn.k_proj", "cross_attn.key", true},
      {"encoder_attn.v_proj", "cross_attn.value", true},
      {"encoder_attn.out_proj", "cross_attn.out", true},
      {"encoder_attn_layer_norm", "cross_attn_ln", true},
  };
  for (const auto& row : kRows) {
    if (row.from == middle && (decoder || !row.decoder_only)) return row.to;
  }
  return std::nullopt;
}

bool is_layer_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

std::string ne_as_shape_text(const std::vector<std::int64_t>& ne) {
  std::vector<std::uint64_t> shape;
  for (auto it = ne.rbegin(); it != ne.rend(); ++it) shape.push_back(static_cast<std::uint64_t>(*it));
  return shape_text(shape);
}

}  // namespace

Result<QuantType> parse_quant_type(std::string_view text) {
  if (text == "f16") return QuantType::F16;
  if (text == "q5_0") return QuantType::Q5_0;
  return failf("Quorvel doesn't convert to {}", text);
}

std::string_view quant_type_name(QuantType quant) { return quant == QuantType::F16 ? "f16" : "q5_0"; }
std::int32_t quant_ftype(QuantType quant) { return quant == QuantType::F16 ? 1 : 2008; }

Result<WhisperHparams> read_whisper_hparams(const Json& config) {
  const Json* type = config.is_object() && config.contains("model_type") ? &config["model_type"] : nullptr;
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "whisper") {
    return failf("config.json describes a {} model, not Whisper",
                 type != nullptr && type->is_string() ? type->get<std::string>() : std::string());
  }
  auto get = [&config](const char* key) -> Result<std::int32_t> {
    auto found = config.find(key);
    if (found == config.end() || !(found->is_number_integer() || found->is_number_unsigned())) {
      return failf("config.json has no {}", key);
    }
    const Json& v = *found;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return failf("config.json has no {}", key);
      }
      return static_cast<std::int32_t>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i <= 0 || i > std::numeric_limits<std::int32_t>::max()) return failf("config.json has no {}", key);
    return static_cast<std::int32_t>(i);
  };
  WhisperHparams h;
  TRY(h.n_audio_state, get("d_model"));
  h.n_text_state = h.n_audio_state;
  TRY(h.n_vocab, get("vocab_size"));
  TRY(h.n_audio_ctx, get("max_source_positions"));
  TRY(h.n_audio_head, get("encoder_attention_heads"));
  TRY(h.n_audio_layer, get("encoder_layers"));
  TRY(h.n_text_ctx, get("max_target_positions"));
  TRY(h.n_text_head, get("decoder_attention_heads"));
  TRY(h.n_text_layer, get("decoder_layers"));
  TRY(h.n_mels, get("num_mel_bins"));
  if (h.n_mels != 80 && h.n_mels != 128) return failf("Whisper has 80 or 128 mel bins, not {}", h.n_mels);
  // Checked before anything is converted: heads that do not divide the width, say, would give a
  // file that loads and then aborts whisper.cpp at its first transcription.
  if (auto runs = check_whisper_dimensions(h, quant_ftype(QuantType::F16)); !runs) {
    return fail(runs.error().context("config.json describes a model whisper.cpp cannot run"));
  }
  return h;
}

Result<std::vector<std::string>> read_token_map(std::string_view text) {
  // The parser takes a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) return fail("vocab.json holds a NUL byte");
  TokenPairs sax;
  if (!Json::sax_parse(text.begin(), text.end(), &sax)) return fail(sax.error);
  const TokenPairs::Map* map = nullptr;
  if (sax.has_model_vocab) {
    if (sax.model_vocab_is_object) map = &sax.model_vocab;
  } else if (sax.root_is_object) {
    map = &sax.top;
  }
  if (map == nullptr) return fail("vocab.json is not a token map");

  std::vector<const TokenPairs::Pair*> pairs;
  pairs.reserve(map->pairs.size());
  for (const auto& p : map->pairs) {
    if (!p.id) return failf("vocab.json: {} has no id", p.token);
    pairs.push_back(&p);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](auto* a, auto* b) { return *a->id < *b->id; });
  std::vector<std::string> tokens;
  tokens.reserve(pairs.size());
  std::uint64_t expected = 0;
  for (const auto* p : pairs) {
    if (p->token == kEndOfText) break;
    if (*p->id != expected) return failf("vocab.json skips from id {} to {}", expected, *p->id);
    tokens.push_back(token_bytes(p->token));
    ++expected;
  }
  return tokens;
}

Result<MappedName> map_tensor_name(std::string_view name) {
  std::string_view rest = name;
  if (rest.starts_with("model.")) {
    rest.remove_prefix(6);
  } else if (rest == "proj_out.weight") {
    return MappedName{SkipTensor{}};
  }
  if (auto fixed = fixed_name(rest)) return MappedName{std::string(*fixed)};

  const auto pieces = split_dots(rest);
  if (pieces.size() >= 5 && (pieces[0] == "encoder" || pieces[0] == "decoder") && pieces[1] == "layers" &&
      is_layer_number(pieces[2]) && (pieces.back() == "weight" || pieces.back() == "bias")) {
    const auto middle_begin = pieces[3].data() - rest.data();
    const auto middle_end = pieces.back().data() - rest.data() - 1;
    const auto middle = rest.substr(static_cast<std::size_t>(middle_begin),
                                    static_cast<std::size_t>(middle_end - middle_begin));
    if (auto mapped = layer_middle(middle, pieces[0] == "decoder")) {
      return MappedName{fmt::format("{}.blocks.{}.{}.{}", pieces[0], pieces[2], *mapped, pieces.back())};
    }
  }
  return failf("{} is not a Whisper tensor", name);
}

Result<TensorLayout> tensor_layout(std::string_view ggml_name, const std::vector<std::uint64_t>& shape,
                                   QuantType quant) {
  const bool conv_bias = ggml_name == "encoder.conv1.bias" || ggml_name == "encoder.conv2.bias";
  std::vector<std::uint64_t> dims = shape;
  if (conv_bias) dims.push_back(1);
  TensorLayout layout;
  for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
    if (*it > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return failf("{} has a dimension of {}, too large for a model file", ggml_name, *it);
    }
    layout.ne.push_back(static_cast<std::int64_t>(*it));
  }
  if (layout.ne.size() < 2 || conv_bias || ggml_name == "encoder.positional_embedding" ||
      ggml_name == "decoder.positional_embedding") {
    layout.type = GgmlType::F32;
  } else if (quant == QuantType::Q5_0 && layout.ne.size() == 2) {
    if (layout.ne[0] % 32 != 0) {
      return failf("{} has rows of {}, which q5_0 cannot split into blocks", ggml_name, layout.ne[0]);
    }
    layout.type = GgmlType::Q5_0;
  } else {
    layout.type = GgmlType::F16;
  }
  return layout;
}

std::optional<std::vector<std::uint64_t>> expected_checkpoint_shape(std::string_view ggml_name,
                                                                    const WhisperHparams& h) {
  auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(v); };
  if (ggml_name == "decoder.token_embedding.weight") return std::vector{u(h.n_vocab), u(h.n_text_state)};
  if (ggml_name == "decoder.positional_embedding") return std::vector{u(h.n_text_ctx), u(h.n_text_state)};
  if (ggml_name == "encoder.positional_embedding") return std::vector{u(h.n_audio_ctx), u(h.n_text_state)};
  return std::nullopt;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Result<void> check_tensor_count(const WhisperHparams& h, std::size_t count) {
  const std::uint64_t expected = 15 * static_cast<std::uint64_t>(std::max(h.n_audio_layer, 0)) +
                                 24 * static_cast<std::uint64_t>(std::max(h.n_text_layer, 0)) + 11;
  if (count != expected) {
    return failf("the checkpoint has {} of the {} tensors a Whisper of this size has", count, expected);
  }
  return {};
}

Result<void> check_tensor_set(const WhisperHparams& h,
                              const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& written) {
  TRY_VOID(check_tensor_count(h, written.size()));
  std::set<std::string_view> seen;
  for (const auto& [name, ne] : written) {
    if (!seen.insert(name).second) return failf("{} appears twice", name);
    auto expected = whisper_tensor(h, name);
    if (!expected) return failf("{} is not a tensor whisper.cpp loads for a model of this size", name);
    if (expected->ne != ne) {
      return failf("{} is {} where whisper.cpp expects {}", name, ne_as_shape_text(ne), ne_as_shape_text(expected->ne));
    }
  }
  return {};
}

Result<std::uint64_t> estimate_ggml_size(const WhisperHparams& h, const std::vector<SafetensorsTensor>& tensors,
                                         QuantType quant) {
  std::uint64_t total = h.n_mels == 128 ? kGgmlPrefixBytes128 : kGgmlPrefixBytes80;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> counted;
  const auto too_large = [] { return fail("the checkpoint is too large to convert"); };
  for (const auto& t : tensors) {
    TRY(auto mapped, map_tensor_name(t.name));
    if (std::holds_alternative<SkipTensor>(mapped)) continue;
    auto& name = std::get<std::string>(mapped);
    TRY(auto layout, tensor_layout(name, t.shape, quant));
    std::uint64_t values = 1;
    for (auto n : layout.ne) {
      if (__builtin_mul_overflow(values, static_cast<std::uint64_t>(n), &values)) return too_large();
    }
    std::uint64_t data = 0;
    switch (layout.type) {
      case GgmlType::F32:
        if (__builtin_mul_overflow(values, 4, &data)) return too_large();
        break;
      case GgmlType::F16:
        if (__builtin_mul_overflow(values, 2, &data)) return too_large();
        break;
      case GgmlType::Q5_0:
        data = values / 32 * 22;
        break;
    }
    const std::uint64_t record = data + name.size() + 4 * layout.ne.size() + 12;
    if (record < data || __builtin_add_overflow(total, record, &total)) return too_large();
    counted.emplace_back(std::move(name), std::move(layout.ne));
  }
  TRY_VOID(check_tensor_set(h, counted));
  return total;
}

}  // namespace quorvel
