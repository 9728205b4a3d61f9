// Import of a ggml file the user picks, and the recording of custom models in config.json.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "fake_hub.h"
#include "models/import_model.h"
#include "support/ggml_tiny_writer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class ImportModel : public testing::Test {
 protected:
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path picked = dir.path() / "picked";
  // Stands in for the trial load in a child process; records what it was given.
  std::vector<fs::path> tried;
  std::optional<std::string> trial_error;
  TrialLoad trial = [this](Engine engine, const fs::path& path) -> Result<void> {
    EXPECT_EQ(engine, Engine::Whisper);
    tried.push_back(path);
    if (trial_error) return fail(*trial_error);
    return {};
  };

  void SetUp() override { fs::create_directories(picked); }

  // Bytes that start with a header and are no model beyond it.
  fs::path file(const std::string& name, const std::string& header, std::size_t size = 1'000'000) {
    auto path = picked / name;
    std::string bytes = header;
    bytes.resize(std::max(size, header.size()), 'w');
    EXPECT_TRUE(write_file_atomic(path, bytes));
    return path;
  }
  // A sound model (of the micro layout), English or multilingual.
  fs::path model_file(const std::string& name, std::int32_t n_vocab = 51864) {
    auto dims = test::micro_dims();
    dims.n_vocab = n_vocab;
    auto path = picked / name;
    EXPECT_TRUE(test::write_ggml_model(path, test::random_ggml_model(dims, 7, 1000)));
    return path;
  }
  static std::string small_f16(std::int32_t n_vocab = 51864, std::int32_t n_mels = 80, std::int32_t layers = 12) {
    return test::ggml_header_bytes(n_vocab, 768, layers, 12, n_mels, 1);
  }
  Result<Model> import(const fs::path& source, const std::vector<Model>& configured = {}) {
    return import_model_file_job(data, source, configured, trial);
  }
};

TEST_F(ImportModel, CopiesTheFileIntoAFolderOfItsOwn) {
  auto source = model_file("ggml-small.bin");
  auto model = import(source);
  ASSERT_TRUE(model) << model.error().what();
  EXPECT_EQ(json::compact(to_json(*model)),
            R"({"name":"file:ggml-small.bin","engine":"whisper","repo":"","files":["ggml-small.bin"],"size_mb":1,)"
            R"("multilingual":false,"custom":{"repo":null,"revision":null,"label":"ggml-small","architecture":"custom",)"
            R"("quantization":"f16","license":null,"non_commercial":false,"converted_from":null,"languages":[],)"
            R"("convert_on_device":false}})");
  auto destination = data / "models" / "custom" / "file_ggml-small.bin" / "ggml-small.bin";
  EXPECT_EQ(*read_file(destination), *read_file(source));
  EXPECT_FALSE(fs::exists(destination.parent_path() / "ggml-small.bin.download"));
  // The copy was tried before it took its place.
  EXPECT_EQ(tried, std::vector<fs::path>{destination.parent_path() / "ggml-small.bin.download"});

  // The copy stands alone: the picked file may go away.
  fs::remove(source);
  EXPECT_TRUE(fs::exists(destination));
}

TEST_F(ImportModel, TakenNamesGetANumber) {
  auto source = model_file("ggml-small.bin");
  std::vector<Model> configured;
  for (const char* expected : {"file:ggml-small.bin", "file:ggml-small.bin-2", "file:ggml-small.bin-3"}) {
    auto model = import(source, configured);
    ASSERT_TRUE(model) << model.error().what();
    EXPECT_EQ(model->name, expected);
    configured.push_back(*model);
  }
  EXPECT_TRUE(fs::exists(data / "models/custom/file_ggml-small.bin-3/ggml-small.bin"));
}

TEST_F(ImportModel, NamesAndLabelsOfOtherFileNames) {
  auto q5 = import(model_file("ggml-small.q5", 51865));
  ASSERT_TRUE(q5);
  EXPECT_EQ(q5->name, "file:ggml-small.q5");
  EXPECT_EQ(q5->custom->label, "ggml-small.q5");
  EXPECT_TRUE(q5->multilingual);
  EXPECT_TRUE(fs::exists(data / "models/custom/file_ggml-small.q5/ggml-small.q5"));

  auto odd = import(model_file("mödel v2.BIN"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "file:m_del_v2.BIN");
  EXPECT_EQ(odd->custom->label, "m_del_v2.BIN");
}

TEST_F(ImportModel, APartialCopyIsNamedAfterTheModelFile) {
  // A folder in the destination's place makes the final rename fail after the copy.
  fs::create_directories(data / "models/custom/file_ggml-small.q5/ggml-small.q5");
  auto r = import(model_file("ggml-small.q5"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().what(), HasSubstr("(os error"));
  EXPECT_TRUE(fs::exists(data / "models/custom/file_ggml-small.q5/ggml-small.bin.download"));
}

TEST_F(ImportModel, RefusesWhatIsNotAWhisperModel) {
  struct Case {
    const char* what;
    std::string header;
    std::size_t size;
    const char* error;  // "{}" stands for the path
  } cases[] = {
      {"47 bytes", small_f16().substr(0, 47), 47, "unexpected end of file"},
      {"vocabulary of 50000", small_f16(50000), 1000, "{} is not a whisper.cpp model"},
      {"64 mel bins", small_f16(51865, 64), 1000, "{} is not a whisper.cpp model"},
      {"no audio layers", small_f16(51865, 80, 0), 1000, "{} is not a whisper.cpp model"},
      {"a gguf file", test::ggml_header_bytes(51865, 768, 12, 12, 80, 1, 0x46554747), 1000, "{} is not a whisper.cpp model"},
      {"a header and nothing behind it", small_f16(), 1000,
       "{} is not a model whisper.cpp can run: a mel filter block of 2004318071 × 2004318071 values, where whisper.cpp "
       "expects 80 × 201"},
  };
  for (const auto& c : cases) {
    auto source = file("model.bin", c.header, c.size);
    auto r = import(source);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().what(), fmt::format(fmt::runtime(c.error), source.string())) << c.what;
  }
  auto missing = import(picked / "nothing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(data / "models"));
  EXPECT_TRUE(tried.empty());
}

// The whole file is checked, and then tried in a child process, before it is taken: a file that
// would crash whisper.cpp never lands among the models.
TEST_F(ImportModel, RefusesFilesWhisperCppCannotRun) {
  for (const auto& hostile : test::hostile_ggml_models()) {
    SCOPED_TRACE(hostile.what);
    const fs::path source = picked / "ggml-hostile.bin";
    ASSERT_TRUE(test::write_ggml_model(source, hostile.file));
    auto r = import(source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), source.string() + " is not a model whisper.cpp can run: " + hostile.reason);
    EXPECT_TRUE(fs::is_empty(data / "models"));
  }
  EXPECT_TRUE(tried.empty());

  trial_error = "loading the model crashed its process (signal 11)";
  auto crashed = import(model_file("ggml-crash.bin"));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().what(),
            (picked / "ggml-crash.bin").string() + " could not be loaded: loading the model crashed its process (signal 11)");
  EXPECT_TRUE(fs::is_empty(data / "models"));

  // A folder that held something before is left as it was.
  fs::create_directories(data / "models/custom/file_ggml-crash.bin");
  ASSERT_TRUE(write_file_atomic(data / "models/custom/file_ggml-crash.bin/notes.txt", "mine"));
  EXPECT_FALSE(import(model_file("ggml-crash.bin")));
  EXPECT_TRUE(fs::exists(data / "models/custom/file_ggml-crash.bin/notes.txt"));
  EXPECT_FALSE(fs::exists(data / "models/custom/file_ggml-crash.bin/ggml-crash.bin.download"));
}

Model custom(std::string name, std::string label) {
  Model m;
  m.name = std::move(name);
  m.files = {"x.bin"};
  m.custom = CustomModelInfo{.label = std::move(label), .architecture = "tiny", .quantization = "f16"};
  return m;
}

TEST_F(ImportModel, AddCustomModelReplacesEveryEntryOfTheSameName) {
  std::mutex mutex;
  Config config;
  config.custom_models = {custom("a", "first"), custom("b", "other"), custom("a", "second")};
  ASSERT_TRUE(add_custom_model(mutex, config, data.parent_path(), custom("a", "new")));
  ASSERT_EQ(config.custom_models.size(), 2u);
  EXPECT_EQ(config.custom_models[0].custom->label, "other");
  EXPECT_EQ(config.custom_models[1].custom->label, "new");
  auto saved = load_config(data.parent_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->custom_models, config.custom_models);
}

TEST_F(ImportModel, TheCommandImportsThePickedFileOrNothing) {
  std::mutex mutex;
  Config config;
  fs::create_directories(data);
  auto none = import_model_file([] { return Result<std::optional<fs::path>>(std::nullopt); }, mutex, config, data, trial);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(data / "config.json"));

  auto source = model_file("ggml-small.bin");
  auto picked_model = import_model_file([&] { return Result<std::optional<fs::path>>(source); }, mutex, config, data, trial);
  ASSERT_TRUE(picked_model && *picked_model) << (picked_model ? "" : picked_model.error().what());
  EXPECT_EQ((*picked_model)->name, "file:ggml-small.bin");
  EXPECT_EQ(load_config(data)->custom_models, std::vector<Model>{**picked_model});

  auto again = import_model_file([&] { return Result<std::optional<fs::path>>(source); }, mutex, config, data, trial);
  EXPECT_EQ((*again)->name, "file:ggml-small.bin-2");
  EXPECT_EQ(config.custom_models.size(), 2u);
}

}  // namespace
}  // namespace quorvel
