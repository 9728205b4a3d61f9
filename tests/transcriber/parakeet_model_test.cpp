#include "transcriber/parakeet_model.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Kind = ParakeetErrorKind;

void touch(const fs::path& path) { test::write_text(path, ""); }

struct PickCase {
  const char* name;
  std::vector<const char*> files;
  const char* encoder;  // nullptr: none
  const char* decoder;
};

TEST(ParakeetModelFiles, PicksTheNetworkFilesInOrder) {
  const PickCase cases[] = {
      {"catalogue download", {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"}, "encoder-model.int8.onnx",
       "decoder_joint-model.int8.onnx"},
      {"full precision beside int8",
       {"encoder-model.int8.onnx", "encoder-model.onnx", "decoder_joint-model.int8.onnx", "decoder_joint-model.onnx"},
       "encoder-model.onnx", "decoder_joint-model.onnx"},
      {"encoder.onnx before the int8 file", {"encoder.onnx", "encoder-model.int8.onnx", "decoder_joint.onnx"},
       "encoder.onnx", "decoder_joint.onnx"},
      {"decoder_joint.onnx before decoder-model.onnx", {"encoder.onnx", "decoder-model.onnx", "decoder_joint.onnx"},
       "encoder.onnx", "decoder_joint.onnx"},
      {"decoder-model.onnx last", {"decoder-model.onnx"}, nullptr, "decoder-model.onnx"},
      {"listed encoder", {"encoder_v2.onnx", "decoder_joint.onnx"}, "encoder_v2.onnx", "decoder_joint.onnx"},
      {"no encoder-like name", {"model.onnx", "decoder_joint.onnx", "encoder.onnx.bak", "my-encoder.onnx"}, nullptr,
       "decoder_joint.onnx"},
      {"no decoder listing fallback", {"encoder.onnx", "decoder_joint_v2.onnx"}, "encoder.onnx", nullptr},
  };
  for (const PickCase& c : cases) {
    test::TempDir dir;
    for (const char* f : c.files) touch(dir.path() / f);
    auto encoder = find_encoder_file(dir.path());
    auto decoder = find_decoder_joint_file(dir.path());
    EXPECT_EQ(encoder ? encoder->filename().string() : "", c.encoder ? c.encoder : "") << c.name;
    EXPECT_EQ(decoder ? decoder->filename().string() : "", c.decoder ? c.decoder : "") << c.name;
  }
  EXPECT_FALSE(find_encoder_file("/nonexistent/quorvel-folder"));
}

struct LoadCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // name, contents
  Kind kind;
  std::string message;  // "{dir}" stands for the folder
};

TEST(ParakeetModelLoad, RefusesFoldersItCannotUse) {
  const LoadCase cases[] = {
      {"no vocabulary", {{"encoder-model.onnx", ""}, {"decoder_joint-model.onnx", ""}}, Kind::ConfigError,
       "vocab.txt not found in {dir}"},
      {"bad vocabulary line", {{"vocab.txt", "a 0\nb x\n"}, {"encoder-model.onnx", ""}}, Kind::ConfigError,
       "Invalid token ID in vocab: invalid digit found in string"},
      {"vocabulary with a gap", {{"vocab.txt", "a 0\nb 2\n"}}, Kind::ModelError,
       "Token ID 2 in vocab is beyond its 2 entries (IDs must run from 0 without gaps)"},
      {"no encoder", {{"vocab.txt", "a 0\n"}, {"model.onnx", ""}, {"decoder_joint.onnx", ""}}, Kind::ConfigError,
       "No encoder model found in {dir}"},
      {"no decoder", {{"vocab.txt", "a 0\n"}, {"encoder.onnx", ""}}, Kind::ConfigError,
       "No decoder_joint model found in {dir}"},
  };
  for (const LoadCase& c : cases) {
    test::TempDir dir;
    for (auto [name, text] : c.files) test::write_text(dir.path() / name, text);
    auto model = load_parakeet_model(dir.path());
    ASSERT_FALSE(model) << c.name;
    std::string message = c.message;
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.path().string());
    EXPECT_EQ(model.error().kind, c.kind) << c.name;
    EXPECT_EQ(model.error().message, message) << c.name;
  }

  test::TempDir dir;
  touch(dir.path() / "file");
  for (fs::path not_folder : {dir.path() / "file", dir.path() / "missing"}) {
    auto model = load_parakeet_model(not_folder);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().display(), "Config error: TDT model path must be a directory: " + not_folder.string());
  }
}

TEST(ParakeetModelLoad, PassesOnnxRuntimeFailures) {
  test::TempDir dir;
  test::write_text(dir.path() / "vocab.txt", "a 0\n<blk> 1\n");
  test::write_text(dir.path() / "encoder-model.onnx", "not a network");
  touch(dir.path() / "decoder_joint-model.onnx");
  auto model = load_parakeet_model(dir.path());
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, Kind::OnnxRuntimeError);
  EXPECT_TRUE(model.error().display().starts_with("ONNX Runtime error: ")) << model.error().display();
}

class ParakeetNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_python_onnx()) GTEST_SKIP() << *why;
  }
  test::TempDir dir_;
};

TEST_F(ParakeetNetworks, LoadsNetworksOfTheModelFormat) {
  test::make_transducer_model(dir_.path());
  auto model = load_parakeet_model(dir_.path());
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->vocab_size(), 10u);
  EXPECT_EQ(model->vocabulary.tokens.back(), "<blk>");
  EXPECT_EQ(model->encoder_path, dir_.path() / "encoder-model.onnx");
  EXPECT_EQ(model->decoder_joint_path, dir_.path() / "decoder_joint-model.onnx");
  EXPECT_EQ(model->filterbank.bands, 128u);
  EXPECT_EQ(model->fft.length(), 512u);
}

TEST_F(ParakeetNetworks, RefusesNetworksOfAnotherForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"encoder-input-name", "encoder network has no input \"audio_signal\""},
      {"encoder-input-rank", "encoder network input \"audio_signal\" has 2 dimensions, expected 3"},
      {"encoder-bands", "encoder network input \"audio_signal\" has shape [-1, 80, -1], expected 128 at dimension 1"},
      {"targets-int64", "decoder_joint network input \"targets\" holds 64-bit integer values, expected 32-bit integer"},
      {"narrow-state", "decoder_joint network output \"output_states_1\" has shape [2, -1, 320], expected 640 at dimension 2"},
      {"missing-state-output", "decoder_joint network has no output \"output_states_2\""},
      {"dim-mismatch", "encoder network gives 64 channels a frame but the decoder_joint network takes 32"},
      {"few-scores", "decoder_joint network gives 8 scores, fewer than the 10 tokens of vocab.txt"},
  };
  for (auto [variant, message] : cases) {
    fs::path folder = dir_.path() / variant;
    test::make_transducer_model(folder, variant);
    auto model = load_parakeet_model(folder);
    ASSERT_FALSE(model) << variant;
    EXPECT_EQ(model.error().kind, Kind::ModelError) << variant;
    EXPECT_EQ(model.error().message, message) << variant;
  }
}

}  // namespace
}  // namespace quorvel
