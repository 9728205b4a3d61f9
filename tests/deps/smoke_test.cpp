// Proves that both speech dependencies are really linked and called: ONNX Runtime runs the
// embedded voice-activity model, whisper.cpp loads a model of the real tiny layout and transcribes.
#include <array>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"
#include "support/whisper_tone.h"
#include "transcriber/embedded_models.h"

namespace quorvel {
namespace {

TEST(DependencySmoke, OnnxRuntimeRunsTheEmbeddedVoiceModel) {
  auto model = silero_vad_model();
  ASSERT_EQ(model.size(), 1807522u);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  Ort::Session session(env, model.data(), model.size(), options);

  std::array<float, 512> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
  }
  std::array<std::int64_t, 1> sr{16000};
  std::array<float, 2 * 1 * 64> h{}, c{};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<std::int64_t, 2> frame_shape{1, 512};
  std::array<std::int64_t, 3> state_shape{2, 1, 64};
  std::array<Ort::Value, 4> inputs{
      Ort::Value::CreateTensor<float>(mem, frame.data(), frame.size(), frame_shape.data(), 2),
      Ort::Value::CreateTensor<std::int64_t>(mem, sr.data(), 1, nullptr, 0),
      Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
  const char* input_names[] = {"input", "sr", "h", "c"};
  const char* output_names[] = {"output", "hn", "cn"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 4, output_names, 3);
  ASSERT_EQ(outputs.size(), 3u);
  float p = outputs[0].GetTensorData<float>()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
}

TEST(DependencySmoke, WhisperLoadsATinyLayoutModelAndTranscribes) {
  test::TempDir dir;
  auto path = dir.path() / "ggml-tiny-random.bin";
  ASSERT_TRUE(test::write_random_ggml_model(path, test::tiny_dims()));

  auto run = test::transcribe_tone(path);
  ASSERT_TRUE(run.loaded) << "whisper.cpp refused the generated model";
  EXPECT_EQ(run.n_audio_layer, 4);
  EXPECT_EQ(run.n_vocab, 51865);
  EXPECT_EQ(run.full_result, 0);
  EXPECT_GE(run.segments, 0);
}

}  // namespace
}  // namespace quorvel
