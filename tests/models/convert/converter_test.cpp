// The converter against synthetic checkpoints of the real tiny layout: byte-exact f16 output,
// q5_0 output, whisper.cpp loading and running both, and the faults a checkpoint can carry.
#include <chrono>
#include <iostream>
#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include "common/files.h"
#include "models/converter.h"
#include "models/whisper_mel_filters.h"
#include "support/temp_dir.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

using test::CheckpointOptions;
using testing::HasSubstr;

struct Converted {
  Result<void> result;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

Converted convert(const test::CheckpointFiles& files, QuantType quant, const std::filesystem::path& out) {
  Converted c;
  ConvertJob job{out.string() + ".download", out, files.config.parent_path(), files.vocabulary, files.weights, quant};
  c.result = convert_job(job, [&c](std::uint64_t done, std::uint64_t total) { c.progress.emplace_back(done, total); });
  return c;
}

// Transcribes a second of a tone, as the speed test and the pipeline call whisper.cpp.
void expect_whisper_runs(const std::filesystem::path& model) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  auto cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  ASSERT_NE(ctx, nullptr) << "whisper.cpp refused " << model;
  EXPECT_EQ(whisper_model_n_audio_layer(ctx), 4);
  EXPECT_EQ(whisper_model_n_vocab(ctx), 51865);
  std::vector<float> audio(16000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.max_tokens = 4;
  params.temperature_inc = 0.0f;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.language = "en";
  EXPECT_EQ(whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())), 0);
  whisper_free(ctx);
}

TEST(Converter, TinyCheckpointConvertsToTheDirectlyWrittenF16FileAndWhisperRunsBoth) {
  test::TempDir dir;
  CheckpointOptions options;
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) { auto t = std::chrono::steady_clock::now(); std::cerr << what << " " << std::chrono::duration<double>(t - t0).count() << "\n"; t0 = t; };
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", options);
  lap("gen");
  ASSERT_TRUE(files);

  auto f16 = dir.path() / "ggml-model-f16.bin";
  auto converted = convert(*files, QuantType::F16, f16);
  lap("conv");
  ASSERT_TRUE(converted.result) << converted.result.error().what();
  EXPECT_FALSE(std::filesystem::exists(f16.string() + ".download"));

  auto expected = dir.path() / "expected-f16.bin";
  ASSERT_TRUE(test::write_checkpoint_as_ggml_f16(expected, options, whisper_mel_filters(80)));
  lap("direct");
  auto got = read_file(f16);
  auto want = read_file(expected);
  ASSERT_TRUE(got && want);
  ASSERT_EQ(got->size(), want->size());
  EXPECT_TRUE(*got == *want) << "first difference at byte "
                             << std::distance(got->begin(), std::mismatch(got->begin(), got->end(), want->begin()).first);

  // Progress counts every tensor's bytes, the skipped projection's too, and ends at the total.
  ASSERT_FALSE(converted.progress.empty());
  EXPECT_EQ(converted.progress.back().first, converted.progress.back().second);
  EXPECT_EQ(converted.progress.size(), 168u);

  auto q5 = dir.path() / "ggml-model-q5_0.bin";
  auto quantized = convert(*files, QuantType::Q5_0, q5);
  lap("q5");
  ASSERT_TRUE(quantized.result) << quantized.result.error().what();
  // The estimate the hub lookup shows is the file's size without the vocabulary block.
  EXPECT_LT(std::filesystem::file_size(q5), std::filesystem::file_size(f16) / 2);

  expect_whisper_runs(f16);
  expect_whisper_runs(q5);
}

}  // namespace
}  // namespace quorvel
