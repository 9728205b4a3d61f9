// add_hf_model and add_hf_conversion against a fake hub: the stored models, the pinned commit,
// and every refusal, with nothing stored on failure.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/config.h"
#include "fake_hub.h"
#include "models/hub_models.h"
#include "models/import_model.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

using test::FakeHub;
using test::HubFile;
using test::HubRepo;
using testing::HasSubstr;

class HubModels : public testing::Test {
 protected:
  FakeHub hub;
  test::TempDir data;
  std::mutex config_mutex;
  Config config;
  StoreCustomModel store = [this](const Model& m) { return add_custom_model(config_mutex, config, data.path(), m); };

  HubRepo ggml_repo(std::string id) {
    HubRepo repo{.id = std::move(id), .sha = "c0ffee", .tags = {"whisper.cpp"}};
    repo.card_data = {{"license", "cc-by-nc-sa-4.0"}, {"language", {"de", "de", "xx"}}, {"base_model", "someone/whisper-small-de"}};
    repo.files["ggml-model.bin"] = {.bytes = test::ggml_header_bytes(51865, 768, 12, 12, 80, 2008), .listed_size = 181'000'001};
    return repo;
  }
};

TEST_F(HubModels, AddsAReadyFilePinnedToTheCommitItChecked) {
  hub.add(ggml_repo("owner/whisper-small-de"));
  auto model = add_hf_model("https://huggingface.co/owner/whisper-small-de/blob/main/ggml-model.bin", "main",
                            "ggml-model.bin", store);
  ASSERT_TRUE(model) << model.error().what();
  EXPECT_EQ(json::compact(to_json(*model)),
            R"({"name":"hf:owner/whisper-small-de/ggml-model.bin","engine":"whisper","repo":"owner/whisper-small-de",)"
            R"("files":["ggml-model.bin"],"size_mb":182,"multilingual":true,"custom":{"repo":"owner/whisper-small-de",)"
            R"("revision":"c0ffee","label":"whisper-small-de","architecture":"small","quantization":"q5_0",)"
            R"("license":"cc-by-nc-sa-4.0","non_commercial":true,"converted_from":"someone/whisper-small-de",)"
            R"("languages":["de"],"convert_on_device":false}})");
  // The model info is asked at the revision given; the header is read at the commit it names.
  EXPECT_EQ(hub.count("/api/models/owner/whisper-small-de/revision/main"), 1u);
  EXPECT_EQ(hub.count("/owner/whisper-small-de/resolve/c0ffee/ggml-model.bin"), 1u);
  EXPECT_EQ(hub.count("/owner/whisper-small-de/resolve/main/"), 0u);

  // Stored in config.json; a second add of the same file replaces the first.
  ASSERT_TRUE(add_hf_model("owner/whisper-small-de", "main", "ggml-model.bin", store));
  ASSERT_EQ(config.custom_models.size(), 1u);
  auto saved = load_config(data.path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->custom_models.size(), 1u);
  EXPECT_EQ(saved->custom_models[0], *model);
}

TEST_F(HubModels, AnOpenAiBaseIsNotRecordedAsConvertedFrom) {
  auto repo = ggml_repo("owner/plain");
  repo.card_data["base_model"] = "openai/whisper-small";
  hub.add(repo);
  auto model = add_hf_model("owner/plain", "main", "ggml-model.bin", store);
  ASSERT_TRUE(model) << model.error().what();
  EXPECT_FALSE(model->custom->converted_from);
}

TEST_F(HubModels, AddHfModelRefusals) {
  auto repo = ggml_repo("o/r");
  repo.files["unsized.bin"] = {.bytes = test::ggml_header_bytes(51865, 384, 4, 4, 80, 1), .size_known = false};
  repo.files["gone.bin"] = {.bytes = "", .listed_size = 80'000'000, .status = 404};
  repo.files["llama.bin"] = {.bytes = test::ggml_header_bytes(32000, 4096, 32, 32, 80, 1), .listed_size = 80'000'000};
  // Names a raw address would turn into another file's: the header checked must be the named file's.
  const std::string valid = test::ggml_header_bytes(51865, 384, 4, 4, 80, 1);
  repo.files["ggml-A.bin"] = {.bytes = valid, .listed_size = 80'000'000};
  repo.files["ggml-%41.bin"] = {.bytes = "not a model", .listed_size = 80'000'000};
  repo.files["evil.bin"] = {.bytes = valid, .listed_size = 80'000'000};
  repo.files["evil.bin#x"] = {.bytes = "not a model", .listed_size = 80'000'000};
  repo.files[".hidden.bin"] = {.bytes = valid, .listed_size = 80'000'000};
  hub.add(repo);
  auto gated = ggml_repo("o/gated");
  gated.gated = true;
  hub.add(gated);

  struct Case {
    const char* repo;
    const char* file;
    const char* error;
  } cases[] = {
      {"o/r", "unsized.bin", "o/r has no file unsized.bin at main"},
      {"o/r", "absent.bin", "o/r has no file absent.bin at main"},
      {"o/r", "gone.bin", "gone.bin is not a whisper.cpp model"},
      {"o/r", "llama.bin", "llama.bin is not a whisper.cpp model"},
      {"o/r", "ggml-%41.bin", "ggml-%41.bin is not a whisper.cpp model"},
      {"o/r", "evil.bin#x", "evil.bin#x is not a whisper.cpp model"},
      {"o/r", ".hidden.bin", "the hub file name \".hidden.bin\" is not allowed"},
      {"o/gated", "ggml-model.bin", "o/gated can only be downloaded by people signed in to Hugging Face, which Quorvel doesn't do"},
      {"o/none", "ggml-model.bin", "Hugging Face has no public model called o/none"},
      {"o", "ggml-model.bin", "o isn't a Hugging Face model; paste it as owner/model"},
  };
  for (const auto& c : cases) {
    auto r = add_hf_model(c.repo, "main", c.file, store);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().what(), c.error);
  }
  EXPECT_EQ(hub.count("/o/gated/resolve/"), 0u);
  EXPECT_TRUE(config.custom_models.empty());
}

TEST_F(HubModels, AddsACheckpointToConvertOnThisDevice) {
  HubRepo repo{.id = "Owner/Whisper-Tiny-NL", .sha = "abc", .card_data = {{"license", "mit"}, {"language", "nl"}}};
  test::CheckpointOptions options;
  options.shards = 2;
  repo.files["config.json"] = {.bytes = test::checkpoint_config_json(options)};
  repo.files["tokenizer.json"] = {.bytes = "{}", .listed_size = 2'000'000};
  for (auto& prefix : test::checkpoint_safetensors_prefixes(options)) {
    repo.files[prefix.name] = {.bytes = prefix.bytes, .listed_size = prefix.file_size};
  }
  repo.files["pytorch_model.bin"] = {.bytes = "", .listed_size = 151'000'000};
  hub.add(repo);

  auto model = add_hf_conversion("owner/whisper-tiny-nl", "main", store);
  ASSERT_TRUE(model) << model.error().what();
  EXPECT_EQ(model->name, "hf:Owner/Whisper-Tiny-NL/ggml-model-f16.bin");
  EXPECT_EQ(model->repo, "Owner/Whisper-Tiny-NL");
  EXPECT_EQ(model->files, (std::vector<std::string>{"config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                                                    "model-00002-of-00002.safetensors"}));
  EXPECT_TRUE(model->multilingual);
  ASSERT_TRUE(model->custom);
  const auto& c = *model->custom;
  EXPECT_EQ(c.revision, "abc");
  EXPECT_EQ(c.label, "Whisper-Tiny-NL");
  EXPECT_EQ(c.architecture, "tiny");
  EXPECT_EQ(c.quantization, "f16");
  EXPECT_EQ(c.license, "mit");
  EXPECT_FALSE(c.converted_from);
  EXPECT_EQ(c.languages, (std::vector<std::string>{"nl"}));
  EXPECT_TRUE(c.convert_on_device);
  // Every check reads the commit the model info named, not the branch asked for.
  EXPECT_EQ(hub.count("/Owner/Whisper-Tiny-NL/resolve/main/"), 0u);
  EXPECT_EQ(hub.count("/Owner/Whisper-Tiny-NL/resolve/abc/"), 5u);
  ASSERT_EQ(config.custom_models.size(), 1u);
}

TEST_F(HubModels, AddHfConversionRefusalsLogTheirCause) {
  auto checkpoint = [](std::string id) {
    HubRepo repo{.id = std::move(id)};
    test::CheckpointOptions options;
    repo.files["config.json"] = {.bytes = test::checkpoint_config_json(options)};
    repo.files["vocab.json"] = {.bytes = "{}", .listed_size = 800'000};
    auto prefix = test::checkpoint_safetensors_prefixes(options)[0];
    repo.files[prefix.name] = {.bytes = prefix.bytes, .listed_size = prefix.file_size};
    return repo;
  };
  auto huge = checkpoint("o/huge-header");
  huge.files["model.safetensors"].bytes = std::string("\x01\x00\x00\x01\x00\x00\x00\x00", 8);  // 16,777,217
  hub.add(huge);
  auto past_end = checkpoint("o/past-end");
  past_end.files["model.safetensors"].listed_size = 4096;
  hub.add(past_end);
  auto no_config = checkpoint("o/no-config");
  no_config.files["config.json"].status = 404;
  hub.add(no_config);
  auto not_whisper = checkpoint("o/bert");
  not_whisper.files["config.json"].bytes = R"({"model_type":"bert"})";
  hub.add(not_whisper);
  auto no_weights = checkpoint("o/no-weights");
  no_weights.files.erase("model.safetensors");
  hub.add(no_weights);

  struct Case {
    const char* repo;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {
      {"o/huge-header", "hf: o/huge-header can't be converted: model.safetensors is not a safetensors file"},
      {"o/past-end", "hf: o/past-end can't be converted: model.safetensors is not a safetensors file"},
      {"o/no-config", "hf: o/no-config can't be converted: no config.json"},
      {"o/bert", "hf: o/bert can't be converted: config.json describes a bert model, not Whisper"},
      {"o/no-weights", nullptr},
  };
  for (const auto& c : cases) {
    test::LogLines logs;
    auto r = add_hf_conversion(c.repo, "main", store);
    auto lines = logs.take();
    ASSERT_FALSE(r) << c.repo;
    EXPECT_EQ(r.error().what(), fmt::format("{} isn't a checkpoint Quorvel can convert", c.repo));
    if (c.logged) {
      EXPECT_THAT(lines, HasSubstr(c.logged));
    } else {
      EXPECT_THAT(lines, testing::Not(HasSubstr("can't be converted")));
    }
  }
  EXPECT_TRUE(config.custom_models.empty());
  // The header of a file listed shorter than its header claims is never fetched.
  EXPECT_EQ(hub.count("/o/past-end/resolve/0123abcd/model.safetensors"), 1u);
}

}  // namespace
}  // namespace quorvel
