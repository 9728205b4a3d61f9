// The speed-test child as the parent meets it: the program itself, started in benchmark mode.
#include "models/benchmark_cli.h"

#include <cstring>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

test::ProcessResult run_child(const std::vector<std::string>& args) {
  return test::run_process(test::build_dir() / "quorvel", args, {.timeout = 120s});
}

TEST(BenchmarkClip, IsTheCommittedRecordingInTheExactForm) {
  auto file = read_file(test::source_dir() / "assets/benchmark_clip.wav");
  ASSERT_TRUE(file) << file.error().what();
  ASSERT_EQ(file->size(), 333486u);
  const unsigned char header[46] = {'R', 'I', 'F', 'F', 0xA6, 0x16, 0x05, 0x00, 'W', 'A', 'V', 'E',
                                    'f', 'm', 't', ' ', 18, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0,
                                    0x00, 0x7D, 0, 0, 2, 0, 16, 0, 0, 0, 'd', 'a', 't', 'a',
                                    0x80, 0x16, 0x05, 0x00};
  EXPECT_EQ(std::memcmp(file->data(), header, sizeof header), 0);

  // The embedded copy gives the same samples.
  auto samples = benchmark_clip_samples();
  ASSERT_EQ(samples.size(), kBenchmarkClipSamples);
  float loudest = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<unsigned char>((*file)[46 + 2 * i]);
    auto hi = static_cast<unsigned char>((*file)[47 + 2 * i]);
    ASSERT_EQ(samples[i], static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f) << i;
    loudest = std::max(loudest, std::abs(samples[i]));
  }
  EXPECT_GT(loudest, 0.1f);  // speech, not silence
}

TEST(BenchmarkClip, SecondsAreWrittenInTheirShortestPositionalForm) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{2.084f, "2.084"}, {3.0f, "3"}, {0.00001f, "0.00001"}, {1.4395393f, "1.4395393"},
               {12345678.0f, "12345678"}, {0.0f, "0"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text);
  EXPECT_EQ(seconds_f32(2084ms), 2.084f);
  EXPECT_EQ(seconds_f32(std::chrono::nanoseconds(3'000'000'001)), 3.0f);
}

TEST(BenchmarkChild, ModelsThatDoNotLoadGiveOneErrorLine) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "corrupt.bin", "lmgg but not a model"));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"benchmark", "whisper", (dir.path() / "missing.bin").string()},
       "quorvel-benchmark: error failed to load whisper model " + (dir.path() / "missing.bin").string()},
      {{"benchmark", "whisper", (dir.path() / "corrupt.bin").string()},
       "quorvel-benchmark: error failed to load whisper model " + (dir.path() / "corrupt.bin").string()},
      {{"benchmark", "parakeet", (dir.path() / "no-folder").string()}, "quorvel-benchmark: error parakeet load failed: "},
  };
  for (const auto& c : cases) {
    auto r = run_child(c.args);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace quorvel
