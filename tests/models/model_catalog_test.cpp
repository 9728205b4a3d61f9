#include "models/model_catalog.h"

#include <fstream>

#include <gtest/gtest.h>

#include "settings/config.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Model custom_model(std::string name, std::vector<std::string> files, bool convert = false,
                   std::string quantization = "q5_0") {
  Model m;
  m.name = std::move(name);
  m.repo = "owner/repo";
  m.files = std::move(files);
  m.size_mb = 10;
  CustomModelInfo info;
  info.label = "label";
  info.architecture = "whisper";
  info.quantization = std::move(quantization);
  info.convert_on_device = convert;
  m.custom = info;
  return m;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ModelCatalog, ListsTheSevenBuiltInModelsAsGolden) {
  std::string listed;
  for (const Model& m : list_models({})) listed += json::compact(to_json(m)) + "\n";
  EXPECT_EQ(listed,
            R"({"name":"tiny","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-tiny.bin"],"size_mb":75,"multilingual":true}
{"name":"base","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-base.bin"],"size_mb":142,"multilingual":true}
{"name":"small","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-small.bin"],"size_mb":466,"multilingual":true}
{"name":"medium","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-medium.bin"],"size_mb":1500,"multilingual":true}
{"name":"large-v3-turbo","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-large-v3-turbo.bin"],"size_mb":1620,"multilingual":true}
{"name":"large-v3","engine":"whisper","repo":"tolvarind/whisper.cpp","files":["ggml-large-v3.bin"],"size_mb":3100,"multilingual":true}
{"name":"parakeet-v3","engine":"parakeet","repo":"pemberlow/parakeet-tdt-0.6b-v3-onnx","files":["encoder-model.int8.onnx","decoder_joint-model.int8.onnx","vocab.txt"],"size_mb":670,"multilingual":true}
)");
  // The default model setting names a catalogue model.
  EXPECT_TRUE(catalog_entry(Config{}.whisper_model));
}

TEST(ModelCatalog, LookupsMatchNamesExactly) {
  EXPECT_FALSE(catalog_entry("Tiny"));
  EXPECT_FALSE(catalog_entry(" tiny"));
  ASSERT_TRUE(catalog_entry("tiny"));
  EXPECT_FALSE(catalog_entry("tiny")->custom);

  std::vector<Model> customs{custom_model("tiny", {"other.bin"}), custom_model("hf:a/b", {"m.bin"})};
  // A custom model bearing a catalogue name never shadows the catalogue.
  EXPECT_EQ(find_model(customs, "tiny")->repo, "tolvarind/whisper.cpp");
  EXPECT_EQ(find_model(customs, "hf:a/b")->files, std::vector<std::string>{"m.bin"});
  auto missing = find_model(customs, "HF:a/b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "unknown model: HF:a/b");

  auto listed = list_models(customs);
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(listed[7].name, "tiny");
  EXPECT_EQ(listed[8].name, "hf:a/b");

  EXPECT_EQ(usage_model_name("large-v3"), "large-v3");
  EXPECT_EQ(usage_model_name("file:meeting"), "custom");
  EXPECT_EQ(usage_model_name("Large-v3"), "custom");
}

TEST(ModelCatalog, SafeFileNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"owner/model", "owner_model"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"\xC3\xA9", "_"},                 // é: one character, one underscore
      {"\xF0\x9F\x8E\x99x", "_x"},       // a four-byte character
      {"...hidden.bin", "hidden.bin"},
      {"a b\\c:d", "a_b_c_d"},
      {"ggml-small.q5_0.bin", "ggml-small.q5_0.bin"},
      {"\xFF\xFEz", "__z"},               // stray bytes count one each
      {"/..", "_.."},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  EXPECT_EQ(local_file_name("sub/dir/model.bin"), "model.bin");
  EXPECT_EQ(local_file_name("sub/dir/"), "_");
  EXPECT_EQ(local_file_name("../../.bashrc"), "bashrc");
}

TEST(ModelCatalog, FoldersAndMainPaths) {
  const fs::path data = "/data";
  EXPECT_EQ(model_path(data, *catalog_entry("tiny")), "/data/models/ggml-tiny.bin");
  EXPECT_EQ(model_path(data, *catalog_entry("parakeet-v3")), "/data/models/parakeet-v3");
  EXPECT_EQ(model_dir(data, *catalog_entry("large-v3")), "/data/models");

  auto hub = custom_model("hf:owner/repo/model.bin", {"sub/dir/model.bin"});
  EXPECT_EQ(model_dir(data, hub), "/data/models/custom/hf_owner_repo_model.bin");
  EXPECT_EQ(model_path(data, hub), "/data/models/custom/hf_owner_repo_model.bin/model.bin");

  auto converted = custom_model("hf:o/ckpt", {"config.json", "model.safetensors"}, true, "q5_0");
  EXPECT_EQ(model_path(data, converted), "/data/models/custom/hf_o_ckpt/ggml-model-q5_0.bin");
  EXPECT_EQ(checkpoint_dir(data, converted), "/data/models/custom/hf_o_ckpt/checkpoint");

  // A custom name that tries to climb out of the models folder stays inside it.
  auto climbing = custom_model("../../etc", {"../../passwd"});
  EXPECT_EQ(model_path(data, climbing), "/data/models/custom/_.._etc/passwd");

  EXPECT_EQ(partial_path("/data/models/ggml-tiny.bin"), "/data/models/ggml-tiny.bin.download");

  // A hand-edited record without files has a path but is never installed.
  auto empty = custom_model("hand-edited", {});
  EXPECT_EQ(model_path(data, empty), "/data/models/custom/hand-edited/_");
}

TEST(ModelCatalog, InstalledOnlyWhenEveryFinalFileIsThere) {
  TempDir tmp;
  const fs::path& data = tmp.path();
  auto small = *catalog_entry("small");
  touch(data / "models/ggml-small.bin.download");
  EXPECT_FALSE(is_model_installed(data, small));
  touch(data / "models/ggml-small.bin");
  EXPECT_TRUE(is_model_installed(data, small));

  auto parakeet = *catalog_entry("parakeet-v3");
  touch(data / "models/parakeet-v3/encoder-model.int8.onnx");
  touch(data / "models/parakeet-v3/vocab.txt");
  EXPECT_FALSE(is_model_installed(data, parakeet));
  touch(data / "models/parakeet-v3/decoder_joint-model.int8.onnx");
  EXPECT_TRUE(is_model_installed(data, parakeet));

  auto converted = custom_model("hf:o/ckpt", {"config.json", "model.safetensors"}, true);
  touch(checkpoint_dir(data, converted) / "config.json");
  touch(checkpoint_dir(data, converted) / "model.safetensors");
  EXPECT_FALSE(is_model_installed(data, converted));
  touch(model_path(data, converted));
  EXPECT_TRUE(is_model_installed(data, converted));

  EXPECT_FALSE(is_model_installed(data, custom_model("hand-edited", {})));
  EXPECT_FALSE(is_model_installed("/nonexistent/data", small));
}

TEST(ModelCatalog, DeletingRemovesOnlyTheModelsOwnFiles) {
  TempDir tmp;
  const fs::path& data = tmp.path();
  touch(data / "models/ggml-tiny.bin");
  touch(data / "models/ggml-tiny.bin.download");
  touch(data / "models/ggml-base.bin");
  ASSERT_TRUE(delete_model_files(data, *catalog_entry("tiny")));
  EXPECT_FALSE(fs::exists(data / "models/ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(data / "models/ggml-tiny.bin.download"));
  EXPECT_TRUE(fs::exists(data / "models/ggml-base.bin"));
  // Nothing there: still a success.
  EXPECT_TRUE(delete_model_files(data, *catalog_entry("tiny")));
  EXPECT_TRUE(delete_model_files(data, *catalog_entry("parakeet-v3")));

  auto converted = custom_model("hf:o/ckpt", {"model.safetensors"}, true);
  touch(checkpoint_dir(data, converted) / "model.safetensors");
  touch(partial_path(model_path(data, converted)));
  ASSERT_TRUE(delete_model_files(data, converted));
  EXPECT_FALSE(fs::exists(model_dir(data, converted)));
  EXPECT_TRUE(fs::exists(data / "models/ggml-base.bin"));
}

TEST(ModelCatalog, DeletionStopsAtTheFirstFailure) {
  TempDir tmp;
  const fs::path& data = tmp.path();
  // A folder in the file's place cannot be removed as a file.
  touch(data / "models/ggml-tiny.bin/inside");
  touch(data / "models/ggml-tiny.bin.download");
  auto deleted = delete_model_files(data, *catalog_entry("tiny"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().what(), "Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(data / "models/ggml-tiny.bin.download"));
}

TEST(ModelJson, GoldenFormsAndReading) {
  // No "custom": a catalogue-style model; null reads the same and is never written.
  const std::string plain =
      R"({"name":"x","engine":"parakeet","repo":"o/r","files":["a","b/c"],"size_mb":1,"multilingual":false})";
  for (const std::string& text :
       {plain, plain.substr(0, plain.size() - 1) + R"(,"custom":null,"extra":[1]})"}) {
    Model m;
    ASSERT_TRUE(read_value(*json::parse_strict(text), m)) << text;
    EXPECT_FALSE(m.custom);
    EXPECT_EQ(json::compact(to_json(m)), plain);
  }

  // A custom part with only its required keys is written back with all ten.
  const std::string minimal =
      R"({"name":"file:m","engine":"whisper","repo":"","files":["m.bin"],"size_mb":4294967295,"multilingual":true,)"
      R"("custom":{"label":"m","architecture":"tiny","quantization":"f16","non_commercial":true}})";
  Model m;
  ASSERT_TRUE(read_value(*json::parse_strict(minimal), m));
  ASSERT_TRUE(m.custom);
  EXPECT_TRUE(m.custom->languages.empty());
  EXPECT_FALSE(m.custom->convert_on_device);
  EXPECT_EQ(json::compact(to_json(m)),
            R"({"name":"file:m","engine":"whisper","repo":"","files":["m.bin"],"size_mb":4294967295,"multilingual":true,)"
            R"("custom":{"repo":null,"revision":null,"label":"m","architecture":"tiny","quantization":"f16",)"
            R"("license":null,"non_commercial":true,"converted_from":null,"languages":[],"convert_on_device":false}})");

  struct Bad {
    std::string text, error;
  } bad[] = {
      {R"({"name":"x","engine":"whisper","repo":"","files":[],"multilingual":true})", "missing field `size_mb`"},
      {R"({"name":"x","engine":"Whisper","repo":"","files":[],"size_mb":1,"multilingual":true})",
       "unknown variant `Whisper`, expected one of `whisper`, `parakeet`"},
      {R"({"name":"x","engine":"whisper","repo":"","files":[],"size_mb":-1,"multilingual":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"x","engine":"whisper","repo":"","files":[],"size_mb":1,"multilingual":true,"custom":{"label":"l"}})",
       "missing field `architecture`"},
      {R"("tiny")", "invalid type: string \"tiny\", expected struct Model"},
      {R"({"name":"x","engine":"whisper","repo":"","files":[],"size_mb":1,"multilingual":true,"custom":7})",
       "invalid type: integer `7`, expected struct CustomModelInfo"},
  };
  for (const auto& b : bad) {
    Model out;
    auto read = read_value(*json::parse_strict(b.text), out);
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error().what(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace quorvel
