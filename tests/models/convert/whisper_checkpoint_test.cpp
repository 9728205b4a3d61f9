// How a checkpoint maps onto a ggml file: config.json, the byte-level vocabulary, tensor names,
// layouts, and the checks that only the tensor set whisper.cpp loads is accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/whisper_checkpoint.h"

namespace quorvel {
namespace {

using json::Json;

Json tiny_config() {
  return Json::parse(R"({"model_type":"whisper","d_model":384,"vocab_size":51865,"max_source_positions":1500,
    "encoder_attention_heads":6,"encoder_layers":4,"max_target_positions":448,"decoder_attention_heads":6,
    "decoder_layers":4,"num_mel_bins":80})");
}

WhisperHparams tiny() { return *read_whisper_hparams(tiny_config()); }

TEST(WhisperHparams, ReadsConfigJsonInHeaderOrder) {
  EXPECT_EQ(tiny(), (WhisperHparams{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80}));

  struct Case {
    const char* what;
    const char* key;
    Json value;  // null removes the key
    const char* error;
  } cases[] = {
      {"another model", "model_type", "wav2vec2", "config.json describes a wav2vec2 model, not Whisper"},
      {"no model type", "model_type", nullptr, "config.json describes a  model, not Whisper"},
      {"a model type that is not a text", "model_type", 3, "config.json describes a  model, not Whisper"},
      {"a fraction", "d_model", 384.0, "config.json has no d_model"},
      {"zero", "encoder_layers", 0, "config.json has no encoder_layers"},
      {"negative", "decoder_layers", -4, "config.json has no decoder_layers"},
      {"past i32", "vocab_size", 2147483648LL, "config.json has no vocab_size"},
      {"a text", "max_target_positions", "448", "config.json has no max_target_positions"},
      {"missing", "num_mel_bins", nullptr, "config.json has no num_mel_bins"},
      {"64 mel bins", "num_mel_bins", 64, "Whisper has 80 or 128 mel bins, not 64"},
      {"heads that do not divide the width", "encoder_attention_heads", 5,
       "config.json describes a model whisper.cpp cannot run: 5 encoder attention heads, which do not divide the width of 384"},
      {"another audio context", "max_source_positions", 3000,
       "config.json describes a model whisper.cpp cannot run: an audio context of 3000 positions, where whisper.cpp's "
       "encoder makes 1500"},
  };
  for (const auto& c : cases) {
    auto config = tiny_config();
    if (c.value.is_null()) {
      config.erase(c.key);
    } else {
      config[c.key] = c.value;
    }
    auto r = read_whisper_hparams(config);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().what(), c.error) << c.what;
  }
  EXPECT_EQ(read_whisper_hparams(Json::array()).error().what(), "config.json describes a  model, not Whisper");
  auto largest = tiny_config();
  largest["max_target_positions"] = 2147483647;
  EXPECT_TRUE(read_whisper_hparams(largest));
}

TEST(TokenMap, ReadsIdsInOrderAsRawBytes) {
  // U+0120 is the space, U+010A the line feed; "€" is outside the byte table and keeps its UTF-8.
  auto tokens = read_token_map(R"({"b":1,"\u0120the":2,"a":0,"\u010a":3,"€":4,"<|endoftext|>":5,"after":6})");
  ASSERT_TRUE(tokens) << tokens.error().what();
  EXPECT_EQ(*tokens, (std::vector<std::string>{"a", "b", " the", "\n", "\xE2\x82\xAC"}));

  auto from_tokenizer = read_token_map(R"({"version":"1.0","model":{"type":"BPE","vocab":{"x":0,"y":1},"merges":[]}})");
  ASSERT_TRUE(from_tokenizer);
  EXPECT_EQ(*from_tokenizer, (std::vector<std::string>{"x", "y"}));

  // Every byte value comes back from its character.
  std::string all = "{";
  for (int b = 0; b < 256; ++b) {
    int code = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174 ? b : -1;
    if (code < 0) {
      int n = 0;
      for (int c = 0; c < b; ++c) n += (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174 ? 0 : 1;
      code = 0x100 + n;
    }
    all += fmt::format("{}\"\\u{:04x}\":{}", b ? "," : "", code, b);
  }
  all += "}";
  auto bytes = read_token_map(all);
  ASSERT_TRUE(bytes) << bytes.error().what();
  ASSERT_EQ(bytes->size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ((*bytes)[static_cast<std::size_t>(b)], std::string(1, static_cast<char>(b))) << b;
}

TEST(TokenMap, RefusesGapsRepeatsAndOtherShapes) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"a":0,"b":1,"c":3})", "vocab.json skips from id 2 to 3"},
      {R"({"a":0,"b":1,"c":1})", "vocab.json skips from id 2 to 1"},
      {R"({"a":1})", "vocab.json skips from id 0 to 1"},
      {R"({"a":0,"b":"1"})", "vocab.json: b has no id"},
      {R"({"a":0,"b":-1})", "vocab.json: b has no id"},
      {R"({"a":0,"b":1.5})", "vocab.json: b has no id"},
      {R"(["a","b"])", "vocab.json is not a token map"},
      {R"({"model":{"vocab":["a"]}})", "vocab.json is not a token map"},
  };
  for (const auto& c : cases) {
    auto r = read_token_map(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().what(), c.error) << c.json;
  }
  EXPECT_FALSE(read_token_map("{\"a\":0"));
  // A repeated key keeps its last id, as a JSON object does.
  EXPECT_EQ(*read_token_map(R"({"a":5,"b":1,"a":0})"), (std::vector<std::string>{"a", "b"}));
}

TEST(TensorNames, MapCheckpointNamesToGgmlNames) {
  struct Case {
    const char* checkpoint;
    const char* ggml;  // "" for skipped
  } cases[] = {
      {"proj_out.weight", ""},
      {"model.encoder.conv1.weight", "encoder.conv1.weight"},
      {"encoder.conv2.bias", "encoder.conv2.bias"},
      {"model.encoder.embed_positions.weight", "encoder.positional_embedding"},
      {"model.encoder.layer_norm.bias", "encoder.ln_post.bias"},
      {"model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
      {"model.decoder.embed_positions.weight", "decoder.positional_embedding"},
      {"model.decoder.layer_norm.weight", "decoder.ln.weight"},
      {"model.encoder.layers.0.self_attn.q_proj.weight", "encoder.blocks.0.attn.query.weight"},
      {"model.encoder.layers.3.self_attn.k_proj.weight", "encoder.blocks.3.attn.key.weight"},
      {"model.encoder.layers.0.self_attn.k_proj.bias", "encoder.blocks.0.attn.key.bias"},
      {"model.decoder.layers.11.self_attn_layer_norm.bias", "decoder.blocks.11.attn_ln.bias"},
      {"model.decoder.layers.1.encoder_attn.out_proj.weight", "decoder.blocks.1.cross_attn.out.weight"},
      {"model.decoder.layers.1.encoder_attn_layer_norm.weight", "decoder.blocks.1.cross_attn_ln.weight"},
      {"model.encoder.layers.2.fc1.weight", "encoder.blocks.2.mlp.0.weight"},
      {"model.encoder.layers.2.fc2.bias", "encoder.blocks.2.mlp.2.bias"},
      {"model.encoder.layers.2.final_layer_norm.weight", "encoder.blocks.2.mlp_ln.weight"},
      {"model.encoder.layers.+2.fc1.weight", "encoder.blocks.+2.mlp.0.weight"},
  };
  for (const auto& c : cases) {
    auto r = map_tensor_name(c.checkpoint);
    ASSERT_TRUE(r) << c.checkpoint << ": " << r.error().what();
    if (*c.ggml == '\0') {
      EXPECT_TRUE(std::holds_alternative<SkipTensor>(*r)) << c.checkpoint;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(*r)) << c.checkpoint;
      EXPECT_EQ(std::get<std::string>(*r), c.ggml) << c.checkpoint;
    }
  }
  for (const char* refused : {"model.proj_out.weight", "model.encoder.layers.0.encoder_attn.q_proj.weight",
                              "model.encoder.layers.x.fc1.weight", "model.encoder.layers.4294967296.fc1.weight",
                              "model.encoder.layers.-1.fc1.weight", "model.encoder.layers.0.fc1.scale",
                              "model.encoder.layers.0.weight", "model.encoder.blocks.0.fc1.weight",
                              "model.encoder.layers.0.self_attn.weight", "decoder.embed_tokens"}) {
    auto r = map_tensor_name(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().what(), fmt::format("{} is not a Whisper tensor", refused));
  }
}

TEST(TensorLayout, TypesAndDimensionsPerTarget) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    QuantType quant;
    std::vector<std::int64_t> ne;
    GgmlType type;
  } cases[] = {
      {"encoder.conv1.weight", {384, 80, 3}, QuantType::Q5_0, {3, 80, 384}, GgmlType::F16},
      {"encoder.conv1.bias", {384}, QuantType::Q5_0, {1, 384}, GgmlType::F32},
      {"encoder.positional_embedding", {1500, 384}, QuantType::Q5_0, {384, 1500}, GgmlType::F32},
      {"decoder.positional_embedding", {448, 384}, QuantType::F16, {384, 448}, GgmlType::F32},
      {"decoder.token_embedding.weight", {51865, 384}, QuantType::Q5_0, {384, 51865}, GgmlType::Q5_0},
      {"decoder.token_embedding.weight", {51865, 384}, QuantType::F16, {384, 51865}, GgmlType::F16},
      {"encoder.blocks.0.mlp.0.weight", {1536, 384}, QuantType::Q5_0, {384, 1536}, GgmlType::Q5_0},
      {"encoder.blocks.0.mlp.0.bias", {1536}, QuantType::Q5_0, {1536}, GgmlType::F32},
  };
  for (const auto& c : cases) {
    auto r = tensor_layout(c.name, c.shape, c.quant);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ne, c.ne) << c.name;
    EXPECT_EQ(r->type, c.type) << c.name;
  }
  auto rows = tensor_layout("encoder.blocks.0.mlp.2.weight", {384, 1000}, QuantType::Q5_0);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().what(), "encoder.blocks.0.mlp.2.weight has rows of 1000, which q5_0 cannot split into blocks");
  EXPECT_TRUE(tensor_layout("encoder.blocks.0.mlp.2.weight", {384, 1000}, QuantType::F16));
}

TEST(TensorSetCheck, OnlyTheSetWhisperCppLoadsIsAccepted) {
  auto h = tiny();
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> written;
  for (const auto& [name, ne] : whisper_tensor_set(h)) written.emplace_back(name, ne);
  EXPECT_TRUE(check_tensor_set(h, written));

  auto extra = written;
  extra.emplace_back("encoder.blocks.0.attn.key.bias", std::vector<std::int64_t>{384});
  EXPECT_EQ(check_tensor_set(h, extra).error().what(), "the checkpoint has 168 of the 167 tensors a Whisper of this size has");

  // The right count with a layer whisper.cpp never creates in place of one it needs.
  auto renamed = written;
  for (auto& [name, ne] : renamed) {
    if (name == "encoder.blocks.3.attn_ln.bias") name = "encoder.blocks.7.attn_ln.bias";
  }
  EXPECT_EQ(check_tensor_set(h, renamed).error().what(),
            "encoder.blocks.7.attn_ln.bias is not a tensor whisper.cpp loads for a model of this size");

  // A layer number written with a sign names no tensor whisper.cpp knows.
  auto signed_number = written;
  for (auto& [name, ne] : signed_number) {
    if (name == "decoder.blocks.0.mlp_ln.bias") name = "decoder.blocks.+0.mlp_ln.bias";
  }
  EXPECT_FALSE(check_tensor_set(h, signed_number));

  auto reshaped = written;
  for (auto& [name, ne] : reshaped) {
    if (name == "decoder.blocks.1.mlp.0.weight") ne = {1536, 384};
  }
  EXPECT_EQ(check_tensor_set(h, reshaped).error().what(),
            "decoder.blocks.1.mlp.0.weight is [384, 1536] where whisper.cpp expects [1536, 384]");

  auto twice = written;
  twice.back() = twice.front();
  EXPECT_THAT(check_tensor_set(h, twice).error().what(), testing::EndsWith("appears twice"));

  EXPECT_FALSE(check_tensor_count(h, 166));
}

TEST(QuantType, ParsesExactNames) {
  EXPECT_EQ(*parse_quant_type("f16"), QuantType::F16);
  EXPECT_EQ(*parse_quant_type("q5_0"), QuantType::Q5_0);
  EXPECT_EQ(parse_quant_type("q4_0").error().what(), "Quorvel doesn't convert to q4_0");
  EXPECT_FALSE(parse_quant_type("F16"));
  EXPECT_EQ(quant_ftype(QuantType::Q5_0), 2008);
}

}  // namespace
}  // namespace quorvel
