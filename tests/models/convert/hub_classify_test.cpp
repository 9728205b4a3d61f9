// Classification of hub repositories and ggml files: pasted names and links, architecture and
// weight-format names, licence and languages, Whisper detection, checkpoint file choice and the
// conversion plan.
#include <gtest/gtest.h>

#include "common/unicode_text.h"
#include "models/hub_classify.h"
#include "support/temp_dir.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

using json::Json;

TEST(ParseHfInput, NamesAndLinks) {
  struct Case {
    const char* input;
    const char* repo;  // nullptr: refused
  } cases[] = {
      {"owner/model", "owner/model"},
      {"  owner/model\t\n", "owner/model"},
      {"\u00A0owner/model\u2003", "owner/model"},
      {"https://www.hub.test/owner/model", "owner/model"},
      {"https://hub.test/owner/model/tree/main", "owner/model"},
      {"http://hub.test/owner/model?library=x", "owner/model"},
      {"hub.test/owner/model#files", "owner/model"},
      {"www.hub.test/owner/model", "owner/model"},
      {"https://s.test/owner/model", "owner/model"},
      {"s.test/owner/Model_v2.1-de", "owner/Model_v2.1-de"},
      {"owner/model/resolve/main/ggml.bin", "owner/model"},
      {"owner", nullptr},
      {"owner/", nullptr},
      {"/model", nullptr},
      {".owner/model", nullptr},
      {"owner/.model", nullptr},
      {"own.er/model", nullptr},
      {"owner/mo del", nullptr},
      {"owner/mödel", nullptr},
      {"https://other.test/owner/model", nullptr},
      {"https://www.s.test/owner/model", nullptr},
      {"HTTPS://hub.test/owner/model", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_hf_input(c.input, "hub.test", "s.test");
    if (c.repo == nullptr) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().what(), fmt::format("{} isn't a Hugging Face model; paste it as owner/model",
                                              trim_white_space(c.input)))
          << c.input;
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error().what();
      EXPECT_EQ(*r, c.repo) << c.input;
    }
  }
}


TEST(ParseHfInput, UsesTheConfiguredDomains) {
  test::ScopedEnv env;
  env.set("QUORVEL_HF_WEB_DOMAIN", "models.example").set("QUORVEL_HF_SHORT_DOMAIN", "m.example");
  EXPECT_EQ(*parse_hf_input("https://models.example/a/b"), "a/b");
  EXPECT_EQ(*parse_hf_input("m.example/a/b"), "a/b");
  EXPECT_FALSE(parse_hf_input("https://huggingface.co/a/b"));
}

GgmlHeaderInfo header(std::int32_t n_vocab, std::int32_t state, std::int32_t audio_layers, std::int32_t text_layers,
                      std::int32_t mels, std::int32_t ftype = 1) {
  return GgmlHeaderInfo{n_vocab, state, audio_layers, text_layers, mels, ftype};
}

TEST(GgmlClassification, ArchitectureAndQuantizationNames) {
  struct Arch {
    GgmlHeaderInfo h;
    const char* name;
  } archs[] = {
      {header(51865, 384, 4, 4, 80), "tiny"},          {header(51864, 512, 6, 6, 80), "base"},
      {header(51865, 768, 12, 12, 80), "small"},       {header(51865, 1024, 24, 24, 80), "medium"},
      {header(51866, 1280, 32, 4, 128), "large-v3-turbo"}, {header(51866, 1280, 32, 32, 128), "large-v3"},
      {header(51866, 1280, 32, 2, 128), "distil-large-v3"}, {header(51865, 1280, 32, 32, 80), "large-v2"},
      {header(51865, 1280, 32, 2, 80), "distil-large-v2"},  {header(51865, 640, 4, 4, 80), "custom"},
      {header(51865, 384, 6, 4, 80), "custom"},
  };
  for (const auto& a : archs) EXPECT_EQ(ggml_architecture(a.h), a.name) << a.name;

  struct Quant {
    std::int32_t ftype;
    const char* name;
  } quants[] = {{0, "f32"},    {1, "f16"},     {2, "q4_0"},    {3, "q4_1"},    {7, "q8_0"},   {2008, "q5_0"},
                {9, "q5_1"},   {10, "q2_k"},   {11, "q3_k"},   {12, "q4_k"},   {13, "q5_k"},  {1014, "q6_k"},
                {4, "type 4"}, {6, "type 6"},  {15, "type 15"}, {-1, "type -1"}, {-1008, "type -8"}};
  for (const auto& q : quants) EXPECT_EQ(ggml_quantization(header(51865, 384, 4, 4, 80, q.ftype)), q.name) << q.ftype;

  auto file = ggml_file_info("sub/ggml-model.bin", 142'000'001, header(51864, 512, 6, 6, 80, 2008));
  EXPECT_EQ(file, (HubGgmlFile{"sub/ggml-model.bin", 143, "base", "q5_0", false}));
  EXPECT_TRUE(ggml_file_info("m.bin", 1, header(51865, 512, 6, 6, 80)).multilingual);
  EXPECT_EQ(json::compact(to_json(file)),
            R"({"path":"sub/ggml-model.bin","size_mb":143,"architecture":"base","quantization":"q5_0","multilingual":false})");
}

TEST(SizeInMb, RoundsUpAndCaps) {
  EXPECT_EQ(size_in_mb(0), 0u);
  EXPECT_EQ(size_in_mb(1), 1u);
  EXPECT_EQ(size_in_mb(1'000'000), 1u);
  EXPECT_EQ(size_in_mb(1'500'000'001), 1501u);
  EXPECT_EQ(size_in_mb(UINT64_MAX), UINT32_MAX);
}

ApiModel model(std::string id, Json card = nullptr, std::vector<std::string> tags = {}, Json config = nullptr) {
  ApiModel m;
  m.id = std::move(id);
  if (!card.is_null()) m.card_data = card;
  m.tags = std::move(tags);
  if (!config.is_null()) m.config = config;
  return m;
}

TEST(ClassifyLicense, LicenceBaseModelAndLanguages) {
  struct Case {
    const char* what;
    ApiModel info;
    std::optional<std::string> license;
    bool non_commercial;
    std::optional<std::string> base_model;
    std::vector<std::string> languages;
  } cases[] = {
      {"card licence", model("o/m", {{"license", "cc-by-nc-4.0"}}), "cc-by-nc-4.0", true, {}, {}},
      {"licence list", model("o/m", {{"license", {"CC-BY-NonCommercial", "mit"}}}), "CC-BY-NonCommercial", true, {}, {}},
      {"non-commercial wording", model("o/m", {{"license", "other-Non-Commercial"}}), "other-Non-Commercial", true, {}, {}},
      {"tag licence", model("o/m", nullptr, {"whisper", "license:apache-2.0"}), "apache-2.0", false, {}, {}},
      {"empty tag licence", model("o/m", nullptr, {"license:"}), "", false, {}, {}},
      {"card wins over tag", model("o/m", {{"license", "mit"}}, {"license:gpl-3.0"}), "mit", false, {}, {}},
      {"card without licence falls back to the tag", model("o/m", {{"language", "de"}}, {"license:mit"}), "mit", false, {},
       {"de"}},
      {"nothing", model("o/m"), std::nullopt, false, {}, {}},
      {"card not an object", model("o/m", "license: mit", {"license:bsd"}), "bsd", false, {}, {}},
      {"base model list", model("o/m", {{"base_model", {"openai/whisper-small", "x/y"}}}), std::nullopt, false,
       "openai/whisper-small", {}},
      {"base model tag is not read", model("o/m", nullptr, {"base_model:x/y"}), std::nullopt, false, {}, {}},
      {"languages filtered and deduplicated", model("o/m", {{"language", {"en", "EN", "xx", "en", "yue", 3, "de"}}}),
       std::nullopt, false, {}, {"en", "yue", "de"}},
      {"one language as a text", model("o/m", {{"language", "haw"}}), std::nullopt, false, {}, {"haw"}},
  };
  for (auto& c : cases) {
    auto r = classify_license(c.info, {});
    EXPECT_EQ(r.license, c.license) << c.what;
    EXPECT_EQ(r.non_commercial, c.non_commercial) << c.what;
    EXPECT_EQ(r.base_model, c.base_model) << c.what;
    EXPECT_EQ(r.languages, c.languages) << c.what;
  }
  auto with_sha = model("Owner/Model");
  with_sha.sha = "abc";
  EXPECT_EQ(classify_license(with_sha, {}).revision, "abc");
  EXPECT_EQ(classify_license(model("o/m"), {}).revision, "main");
  EXPECT_EQ(json::compact(to_json(classify_license(model("o/m", {{"license", "mit"}}), {}))),
            R"({"id":"o/m","revision":"main","license":"mit","non_commercial":false,"base_model":null,"languages":[],"files":[]})");
}

TEST(CardStrings, TextsOnly) {
  Json text = "a", list = {"a", 1, "b", nullptr}, number = 3;
  EXPECT_EQ(card_strings(&text), (std::vector<std::string>{"a"}));
  EXPECT_EQ(card_strings(&list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(card_strings(&number).empty());
  EXPECT_TRUE(card_strings(nullptr).empty());
}

TEST(LooksLikeWhisper, ConfigTagsOrName) {
  EXPECT_TRUE(looks_like_whisper(model("o/m", nullptr, {}, {{"model_type", "whisper"}})));
  EXPECT_TRUE(looks_like_whisper(model("o/m", nullptr, {"whisper"})));
  EXPECT_TRUE(looks_like_whisper(model("o/m", nullptr, {"whisper.cpp"})));
  EXPECT_TRUE(looks_like_whisper(model("o/My-WHISPER-de")));
  EXPECT_FALSE(looks_like_whisper(model("o/m", nullptr, {"whisperx", "asr"}, {{"model_type", "wav2vec2"}})));
  EXPECT_FALSE(looks_like_whisper(model("o/m", nullptr, {}, "whisper")));
}

TEST(CheckpointFiles, ShardNamesAndPick) {
  for (const char* yes : {"model-00001-of-00003.safetensors", "model-1-of-2.safetensors"}) EXPECT_TRUE(is_shard_name(yes)) << yes;
  for (const char* no : {"model-00001-of-00003.bin", "pytorch_model-00001-of-00002.safetensors", "model-00001.safetensors",
                         "model--of-2.safetensors", "model-1-of-.safetensors", "model-1a-of-2.safetensors",
                         "model-.safetensors", "model-1-of-2-of-3.safetensors"}) {
    EXPECT_FALSE(is_shard_name(no)) << no;
  }

  auto with = [](std::vector<std::pair<std::string, std::optional<std::uint64_t>>> files) {
    ApiModel m = model("o/m");
    for (auto& [name, size] : files) m.siblings.push_back({name, size});
    return pick_checkpoint_files(m);
  };
  using Files = std::vector<CheckpointFile>;
  EXPECT_EQ(with({{"model.safetensors", 100}, {"vocab.json", 2}, {"tokenizer.json", 3}, {"config.json", 1}}),
            (Files{{"config.json", 1}, {"vocab.json", 2}, {"model.safetensors", 100}}));
  // Without a sized vocab.json, tokenizer.json; without a sized model.safetensors, the shards by name.
  EXPECT_EQ(with({{"config.json", 1}, {"vocab.json", std::nullopt}, {"tokenizer.json", 3}, {"model.safetensors", std::nullopt},
                  {"model-00002-of-00002.safetensors", 20}, {"model-00001-of-00002.safetensors", 10}}),
            (Files{{"config.json", 1}, {"tokenizer.json", 3}, {"model-00001-of-00002.safetensors", 10},
                   {"model-00002-of-00002.safetensors", 20}}));
  EXPECT_FALSE(with({{"config.json", 1}, {"vocab.json", 2}, {"model-00001-of-00002.safetensors", 10},
                     {"model-00002-of-00002.safetensors", std::nullopt}}));
  EXPECT_FALSE(with({{"config.json", 1}, {"vocab.json", 2}, {"pytorch_model.bin", 10}}));
  EXPECT_FALSE(with({{"vocab.json", 2}, {"model.safetensors", 10}}));
  EXPECT_FALSE(with({{"config.json", std::nullopt}, {"vocab.json", 2}, {"model.safetensors", 10}}));
  EXPECT_FALSE(with({{"config.json", 1}, {"model.safetensors", 10}}));
}

std::vector<SafetensorsTensor> tensors_of(const test::CheckpointOptions& options) {
  std::vector<SafetensorsTensor> out;
  for (const auto& t : test::checkpoint_tensors(options)) {
    out.push_back({t.name, t.shape, 0, 0, t.dtype == "F32" ? SafetensorsDtype::F32 : SafetensorsDtype::F16});
  }
  return out;
}

Json config_of(const test::CheckpointOptions& options) { return Json::parse(test::checkpoint_config_json(options)); }

TEST(ConversionPlan, TargetSizeAndFiles) {
  const std::vector<CheckpointFile> files{{"config.json", 1'000}, {"vocab.json", 800'000}, {"model.safetensors", 151'000'000}};
  test::CheckpointOptions tiny;
  auto plan = pick_conversion_quant(files, config_of(tiny), tensors_of(tiny));
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(plan->architecture, "tiny");
  EXPECT_EQ(plan->quantization, "f16");
  EXPECT_TRUE(plan->multilingual);
  EXPECT_EQ(plan->download_mb, 152u);
  EXPECT_EQ(plan->files, (std::vector<std::string>{"config.json", "vocab.json", "model.safetensors"}));
  EXPECT_EQ(json::compact(to_json(*plan)),
            fmt::format(R"({{"architecture":"tiny","quantization":"f16","multilingual":true,"download_mb":152,"size_mb":{}}})",
                        plan->size_mb));

  // d_model 1024 and wider is quantised to q5_0.
  test::CheckpointOptions medium;
  medium.dims = {51864, 1500, 1024, 16, 24, 448, 1024, 16, 24, 80};
  auto medium_plan = pick_conversion_quant(files, config_of(medium), tensors_of(medium));
  ASSERT_TRUE(medium_plan) << medium_plan.error().what();
  EXPECT_EQ(medium_plan->architecture, "medium");
  EXPECT_EQ(medium_plan->quantization, "q5_0");
  EXPECT_FALSE(medium_plan->multilingual);

  auto wrong = config_of(tiny);
  wrong["encoder_layers"] = 5;
  EXPECT_EQ(pick_conversion_quant(files, wrong, tensors_of(tiny)).error().what(),
            "the checkpoint has 167 of the 182 tensors a Whisper of this size has");
  EXPECT_FALSE(pick_conversion_quant(files, Json::object(), tensors_of(tiny)));
}

}  // namespace
}  // namespace quorvel
