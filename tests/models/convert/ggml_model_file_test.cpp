// The whole-file check of whisper ggml models: a sound file of the real layout passes, and each
// hostile file is refused with its reason before whisper.cpp would read it.
#include "models/ggml_model_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(GgmlModelFile, ASoundModelPasses) {
  test::TempDir dir;
  const fs::path file = dir.path() / "micro.bin";
  ASSERT_TRUE(test::write_random_ggml_model(file, test::micro_dims(), 7, 1000));
  auto summary = check_ggml_model_file(file);
  ASSERT_TRUE(summary) << summary.error().what();
  EXPECT_EQ(summary->dims.n_audio_state, 8);
  EXPECT_EQ(summary->ftype, 1);
  EXPECT_EQ(summary->tensors, 11u + 15 + 24);

  // whisper.cpp compares three dimensions, so a trailing 1 written out is the same shape.
  auto padded = test::random_ggml_model(test::micro_dims(), 7, 1000);
  for (auto& t : padded.tensors) {
    if (t.ne.size() < 3) t.ne.push_back(1);
  }
  ASSERT_TRUE(test::write_ggml_model(file, padded));
  EXPECT_TRUE(check_ggml_model_file(file)) << check_ggml_model_file(file).error().what();
}

TEST(GgmlModelFile, HostileFilesAreRefusedWithTheirReason) {
  test::TempDir dir;
  for (const auto& hostile : test::hostile_ggml_models()) {
    SCOPED_TRACE(hostile.what);
    const fs::path file = dir.path() / "hostile.bin";
    ASSERT_TRUE(test::write_ggml_model(file, hostile.file));
    auto checked = check_ggml_model_file(file);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what(), hostile.reason);
  }
}

TEST(GgmlModelFile, WhatIsNotAModelAtAll) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", "the file ends inside its header"},
      {"text", std::string(100, 'a'), "a header that is not a whisper model's"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "file.bin", std::ios::binary) << c.bytes;
    auto checked = check_ggml_model_file(dir.path() / "file.bin");
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().what(), c.reason) << c.what;
  }
  EXPECT_EQ(check_ggml_model_file(dir.path() / "none.bin").error().what(), "No such file or directory (os error 2)");
  EXPECT_EQ(check_ggml_model_file(dir.path()).error().what(), "it is not a file");
}

TEST(WhisperDimensions, QuantisedRowsMustSplitIntoBlocks) {
  WhisperDimensions tiny{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80};
  EXPECT_TRUE(check_whisper_dimensions(tiny, 2008));  // q5_0, blocks of 32
  EXPECT_EQ(check_whisper_dimensions(tiny, 12).error().what(), "a width of 384, which q4_K blocks of 256 values do not divide");
  EXPECT_EQ(check_whisper_dimensions(tiny, -1).error().what(), "weight type -1, which whisper.cpp does not write");
}

}  // namespace
}  // namespace quorvel
