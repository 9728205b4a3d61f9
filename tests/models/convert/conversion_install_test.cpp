// Conversion at the end of an installation: progress joined to the download's, the checkpoint
// removed after a good conversion, kept after a failed one, and a failed clean-up that leaves the
// installed model in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "fake_hub.h"
#include "models/conversion_install.h"
#include "models/models_fakes.h"
#include "support/immutable_file.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class ConversionInstall : public testing::Test {
 protected:
  test::TempDir dir;
  fs::path data = dir.path();
  fs::path model_dir = data / "models/custom/hf_o_whisper-x_ggml-model-f16.bin";
  fs::path checkpoint = model_dir / "checkpoint";
  std::vector<std::uint64_t> published;

  Model model(std::string quantization = "f16", std::vector<std::string> files = {"config.json", "vocab.json", "model.safetensors"}) {
    return test::conversion_model("hf:o/whisper-x/ggml-model-f16.bin", "o/whisper-x", std::move(files),
                                  std::move(quantization));
  }

  void write_checkpoint() {
    test::CheckpointOptions options;
    options.dims = test::micro_dims();
    options.n_words = 900;
    ASSERT_TRUE(test::write_whisper_checkpoint(checkpoint, options));
  }

  Result<void> convert(Model m, std::uint64_t sum = 1'000'000, const std::atomic<bool>* cancel = nullptr) {
    return convert_downloaded_checkpoint(ConversionHandoff{data, std::move(m), 5'000, sum, cancel},
                                         [this](std::uint64_t d) { published.push_back(d); });
  }
};

TEST_F(ConversionInstall, AGoodConversionEndsAtTheTotalAndRemovesTheCheckpoint) {
  write_checkpoint();
  ASSERT_TRUE(convert(model()));
  EXPECT_TRUE(fs::exists(model_dir / "ggml-model-f16.bin"));
  EXPECT_FALSE(fs::exists(model_dir / "ggml-model-f16.bin.download"));
  EXPECT_FALSE(fs::exists(checkpoint));
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
  EXPECT_GT(published.front(), 5'000u);
  EXPECT_EQ(published.back(), 1'005'000u);
}

TEST_F(ConversionInstall, ProgressShareNeverOverflows) {
  write_checkpoint();
  const std::uint64_t sum = std::uint64_t{1} << 62;
  ASSERT_TRUE(convert(model(), sum));
  EXPECT_EQ(published.back(), 5'000u + sum);
}

TEST_F(ConversionInstall, FailuresKeepTheCheckpoint) {
  write_checkpoint();
  auto q4 = convert(model("q4_0"));
  ASSERT_FALSE(q4);
  EXPECT_EQ(q4.error().what(), "Quorvel doesn't convert to q4_0");

  auto no_vocabulary = convert(model("f16", {"config.json", "model.safetensors"}));
  ASSERT_FALSE(no_vocabulary);
  EXPECT_EQ(no_vocabulary.error().what(), "hf:o/whisper-x/ggml-model-f16.bin has no vocabulary to convert");

  ASSERT_TRUE(write_file_atomic(checkpoint / "config.json", R"({"model_type":"whisper"})"));
  auto broken = convert(model());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "converting hf:o/whisper-x/ggml-model-f16.bin");
  EXPECT_EQ(broken.error().what(), "converting hf:o/whisper-x/ggml-model-f16.bin: config.json has no d_model");
  EXPECT_FALSE(fs::exists(model_dir / "ggml-model-f16.bin.download"));
  EXPECT_FALSE(fs::exists(model_dir / "ggml-model-f16.bin"));
  EXPECT_TRUE(fs::exists(checkpoint / "model.safetensors"));
}

TEST_F(ConversionInstall, AGivenUpInstallationStopsTheConversion) {
  write_checkpoint();
  std::atomic<bool> cancel{true};
  auto r = convert(model(), 1'000'000, &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "converting hf:o/whisper-x/ggml-model-f16.bin: cancelled");
  EXPECT_FALSE(fs::exists(model_dir / "ggml-model-f16.bin.download"));
  EXPECT_TRUE(fs::exists(checkpoint));
}

TEST_F(ConversionInstall, AFailedCleanUpIsAWarningAndTheModelIsInstalled) {
  write_checkpoint();
  auto stuck = checkpoint / "vocab.json";
  if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  test::LogLines logs;
  auto r = convert(model());
  auto lines = logs.take();
  test::set_immutable(stuck, false);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(fs::exists(model_dir / "ggml-model-f16.bin"));
  EXPECT_THAT(lines, HasSubstr("removing the checkpoint of hf:o/whisper-x/ggml-model-f16.bin after its conversion"));
}

TEST(SafetensorsPaths, TheListedWeightsInOrder) {
  Model m;
  m.files = {"config.json", "sub/model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors", "vocab.json",
             ".safetensors", "x.safetensors.bin"};
  EXPECT_EQ(safetensors_paths(m, "/c"), (std::vector<fs::path>{"/c/model-00002-of-00002.safetensors",
                                                               "/c/model-00001-of-00002.safetensors", "/c/safetensors"}));
}

}  // namespace
}  // namespace quorvel
