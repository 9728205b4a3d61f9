// The converter against synthetic checkpoints: the tiny layout converts to the f16 file the
// generator writes directly, byte for byte, and to q5_0; whisper.cpp loads and runs both; and
// every fault a checkpoint can carry ends the conversion with its own error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "models/converter.h"
#include "models/whisper_mel_filters.h"
#include "support/temp_dir.h"
#include "support/whisper_checkpoint_writer.h"
#include "support/whisper_tone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::CheckpointOptions;
using test::CheckpointTensor;
using testing::HasSubstr;

struct Converted {
  Result<void> result;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

Converted convert(const test::CheckpointFiles& files, QuantType quant, const fs::path& out) {
  Converted c;
  ConvertJob job{out.string() + ".download", out, files.config.parent_path(), files.vocabulary, files.weights, quant};
  c.result = convert_job(job, [&c](std::uint64_t done, std::uint64_t total) { c.progress.emplace_back(done, total); });
  return c;
}

void expect_same_bytes(const fs::path& got_path, const fs::path& want_path) {
  auto got = read_file(got_path);
  auto want = read_file(want_path);
  ASSERT_TRUE(got && want);
  ASSERT_EQ(got->size(), want->size());
  auto diff = std::mismatch(got->begin(), got->end(), want->begin()).first;
  EXPECT_TRUE(diff == got->end()) << "first difference at byte " << std::distance(got->begin(), diff);
}

void expect_whisper_runs(const fs::path& model) {
  auto run = test::transcribe_tone(model);
  ASSERT_TRUE(run.loaded) << "whisper.cpp refused " << model;
  EXPECT_EQ(run.n_audio_layer, 4);
  EXPECT_EQ(run.n_vocab, 51865);
  EXPECT_EQ(run.full_result, 0);
}

std::uint64_t vocabulary_block_size(const fs::path& vocabulary) {
  auto tokens = read_token_map(*read_file(vocabulary));
  std::uint64_t size = 4;
  for (const auto& t : *tokens) size += 4 + t.size();
  return size;
}

TEST(Converter, TinyCheckpointBecomesTheDirectF16FileAndAQ5_0FileWhisperRuns) {
  test::TempDir dir;
  CheckpointOptions options;  // F32, F16 and BF16 tensors in turn, proj_out stored and skipped
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", options);
  ASSERT_TRUE(files);

  auto f16 = dir.path() / "ggml-model-f16.bin";
  auto converted = convert(*files, QuantType::F16, f16);
  ASSERT_TRUE(converted.result) << converted.result.error().what();
  EXPECT_FALSE(fs::exists(f16.string() + ".download"));
  auto expected = dir.path() / "expected-f16.bin";
  ASSERT_TRUE(test::write_checkpoint_as_ggml_f16(expected, options, whisper_mel_filters(80)));
  expect_same_bytes(f16, expected);

  // One report a tensor, the skipped projection's included, ending at the total.
  ASSERT_EQ(converted.progress.size(), 168u);
  EXPECT_EQ(converted.progress.back().first, converted.progress.back().second);
  EXPECT_TRUE(std::is_sorted(converted.progress.begin(), converted.progress.end()));

  auto q5 = dir.path() / "ggml-model-q5_0.bin";
  auto quantized = convert(*files, QuantType::Q5_0, q5);
  ASSERT_TRUE(quantized.result) << quantized.result.error().what();
  auto q5_bytes = read_file(q5);
  EXPECT_EQ(q5_bytes->substr(44, 4), std::string("\xD8\x07\0\0", 4));  // ftype 2008

  // The hub lookup's estimate is exactly the file without its vocabulary block.
  auto header = read_safetensors_header(memory_source(*read_file(files->weights[0])));
  ASSERT_TRUE(header);
  auto hparams = read_whisper_hparams(*read_json_file(files->config));
  const auto vocabulary = vocabulary_block_size(files->vocabulary);
  EXPECT_EQ(*estimate_ggml_size(*hparams, *header, QuantType::F16) + vocabulary, fs::file_size(f16));
  EXPECT_EQ(*estimate_ggml_size(*hparams, *header, QuantType::Q5_0) + vocabulary, fs::file_size(q5));

  expect_whisper_runs(f16);
  expect_whisper_runs(q5);
}

TEST(Converter, ShardsTokenizerJsonAndUnprefixedNamesGiveTheSameFile) {
  test::TempDir dir;
  CheckpointOptions options;
  options.dims = {51865, 1500, 64, 2, 4, 448, 64, 2, 4, 128};
  options.shards = 3;
  options.tokenizer_json = true;
  options.model_prefix = false;
  options.dtypes = {"F16"};
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", options);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->weights.size(), 3u);
  auto out = dir.path() / "out.bin";
  auto converted = convert(*files, QuantType::F16, out);
  ASSERT_TRUE(converted.result) << converted.result.error().what();
  ASSERT_TRUE(test::write_checkpoint_as_ggml_f16(dir.path() / "expected.bin", options, whisper_mel_filters(128)));
  expect_same_bytes(out, dir.path() / "expected.bin");
}

// A small layout keeps the fault cases quick; the converter does not care about the size.
CheckpointOptions small(std::function<void(std::vector<CheckpointTensor>&)> edit = {}) {
  CheckpointOptions o;
  o.dims = test::micro_dims();
  o.n_words = 900;
  o.edit = std::move(edit);
  return o;
}

CheckpointTensor* find(std::vector<CheckpointTensor>& tensors, std::string_view name) {
  for (auto& t : tensors) {
    if (t.name == name) return &t;
  }
  ADD_FAILURE() << "no tensor " << name;
  return &tensors.front();
}

TEST(Converter, FaultsEndTheConversionWithTheirOwnError) {
  struct Case {
    const char* what;
    CheckpointOptions options;
    QuantType quant;
    const char* error;
  } cases[] = {
      {"a key bias whisper.cpp has no place for",
       small([](auto& t) { t.push_back({"model.encoder.layers.0.self_attn.k_proj.bias", {8}, "F32", ""}); }), QuantType::F16,
       "the checkpoint has 51 of the 50 tensors a Whisper of this size has"},
      {"a layer number past the layers config.json declares",
       small([](auto& t) { find(t, "model.encoder.layers.0.fc1.bias")->name = "model.encoder.layers.7.fc1.bias"; }),
       QuantType::F16, "encoder.blocks.7.mlp.0.bias is not a tensor whisper.cpp loads for a model of this size"},
      {"a layer with the wrong width",
       small([](auto& t) { find(t, "model.decoder.layers.0.fc2.weight")->shape = {16, 32}; }), QuantType::F16,
       "decoder.blocks.0.mlp.2.weight is [16, 32] where whisper.cpp expects [8, 32]"},
      {"a token embedding larger than the vocabulary",
       small([](auto& t) { find(t, "model.decoder.embed_tokens.weight")->shape = {51865, 8}; }), QuantType::F16,
       "model.decoder.embed_tokens.weight is [51865, 8] where config.json says [51864, 8]"},
      {"a tensor of another model",
       small([](auto& t) { t.push_back({"model.encoder.adapter.weight", {4}, "F32", ""}); }), QuantType::F16,
       "model.encoder.adapter.weight is not a Whisper tensor"},
      {"rows q5_0 cannot split",
       small([](auto& t) { find(t, "model.decoder.layers.0.fc2.weight")->shape = {32, 100}; }), QuantType::Q5_0,
       "decoder.blocks.0.mlp.2.weight has rows of 100, which q5_0 cannot split into blocks"},
      {"attention heads that do not divide the width", small(), QuantType::F16,
       "config.json describes a model whisper.cpp cannot run: 3 encoder attention heads, which do not divide the width of 8"},
  };
  // q5_0 blocks are 32 values long: that layout must be wide enough for them.
  cases[std::size(cases) - 2].options.dims.n_audio_state = cases[std::size(cases) - 2].options.dims.n_text_state = 32;
  cases[std::size(cases) - 1].options.dims.n_audio_head = 3;
  for (auto& c : cases) {
    test::TempDir dir;
    auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", c.options);
    ASSERT_TRUE(files) << c.what;
    auto out = dir.path() / "out.bin";
    auto converted = convert(*files, c.quant, out);
    ASSERT_FALSE(converted.result) << c.what;
    EXPECT_EQ(converted.result.error().what(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST(Converter, ATensorInTwoShardsAppearsTwice) {
  test::TempDir dir;
  auto options = small([](auto& t) { t.push_back(t.front()); });
  options.shards = 2;
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", options);
  auto converted = convert(*files, QuantType::F16, dir.path() / "out.bin");
  ASSERT_FALSE(converted.result);
  EXPECT_EQ(converted.result.error().what(), "decoder.token_embedding.weight appears twice");
}

TEST(Converter, ACutShortFileIsRefusedBeforeItsTensorsAreRead) {
  test::TempDir dir;
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", small());
  auto& weights = files->weights.front();
  fs::resize_file(weights, fs::file_size(weights) - 1);
  auto out = dir.path() / "out.bin";
  auto converted = convert(*files, QuantType::F16, out);
  ASSERT_FALSE(converted.result);
  EXPECT_EQ(converted.result.error().message(), weights.string());
  EXPECT_THAT(converted.result.error().what(), HasSubstr("lies past the end of the file"));
  EXPECT_TRUE(converted.progress.empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST(Converter, UnreadableInputsNameTheirFile) {
  test::TempDir dir;
  auto files = test::write_whisper_checkpoint(dir.path() / "checkpoint", small());
  auto out = dir.path() / "out.bin";

  auto missing_weights = *files;
  missing_weights.weights.push_back(dir.path() / "checkpoint" / "model-00002-of-00002.safetensors");
  EXPECT_THAT(convert(missing_weights, QuantType::F16, out).result.error().what(),
              testing::StartsWith("opening " + missing_weights.weights.back().string() + ": No such file"));

  ASSERT_TRUE(write_file_atomic(files->vocabulary, "{\"a\":"));
  EXPECT_THAT(convert(*files, QuantType::F16, out).result.error().message(), "parsing " + files->vocabulary.string());

  fs::remove(files->config);
  EXPECT_THAT(convert(*files, QuantType::F16, out).result.error().what(),
              testing::StartsWith("reading " + files->config.string() + ": No such file"));
}

}  // namespace
}  // namespace quorvel
