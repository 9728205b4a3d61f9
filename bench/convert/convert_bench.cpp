// Measures the checkpoint converter on a synthetic Whisper checkpoint (f32 weights, as Hugging Face
// publishes them) and prints its throughput beside `cp` of the same safetensors bytes in the same
// run, as a ratio, for the f16 and the q5_0 targets. Both sides end with the output flushed to
// the disk (the converter does it itself; the copy gets an fdatasync after `cp`).
//
// Usage: convert_bench [scratch folder] [tiny|base|small]   (default ./convert-bench, base; the
// checkpoint is kept between runs)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/converter.h"
#include "support/whisper_checkpoint_writer.h"

extern char** environ;

using namespace quorvel;
namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

double seconds_since(Stopwatch::time_point start) {
  return std::chrono::duration<double>(Stopwatch::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool flush_to_disk(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

test::WhisperDims layout(const std::string& name) {
  if (name == "tiny") return test::tiny_dims();
  if (name == "small") return {51865, 1500, 768, 12, 12, 448, 768, 12, 12, 80};
  return {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? argv[1] : "convert-bench";
  const std::string size = argc > 2 ? argv[2] : "base";
  test::CheckpointOptions options;
  options.dims = layout(size);
  options.dtypes = {"F32"};
  const auto dir = scratch / ("checkpoint-" + size);
  test::CheckpointFiles files{dir / "config.json", dir / "vocab.json", {dir / "model.safetensors"}};
  if (!fs::exists(files.weights[0])) {
    std::printf("writing a %s checkpoint into %s\n", size.c_str(), dir.c_str());
    auto written = test::write_whisper_checkpoint(dir, options);
    if (!written) {
      std::fprintf(stderr, "could not write the checkpoint\n");
      return 1;
    }
  }
  const auto input_bytes = fs::file_size(files.weights[0]);
  const auto copy = scratch / "copy.safetensors";

  auto time_copy = [&] {
    fs::remove(copy);
    auto start = Stopwatch::now();
    if (!run({"cp", files.weights[0].string(), copy.string()}) || !flush_to_disk(copy)) {
      std::fprintf(stderr, "cp failed\n");
      std::exit(1);
    }
    return seconds_since(start);
  };
  auto time_convert = [&](QuantType quant) {
    const auto out = scratch / fmt::format("ggml-model-{}.bin", quant_type_name(quant));
    fs::remove(out);
    ConvertJob job{out.string() + ".download", out, dir, files.vocabulary, files.weights, quant};
    auto start = Stopwatch::now();
    auto r = convert_job(job, {});
    double s = seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "conversion failed: %s\n", r.error().what().c_str());
      std::exit(1);
    }
    return std::pair{s, fs::file_size(out)};
  };

  time_copy();  // the page cache holds the input from here on, for every contender alike
  std::vector<double> copies, f16, q5;
  std::uint64_t f16_size = 0, q5_size = 0;
  for (int round = 0; round < kRounds; ++round) {
    copies.push_back(time_copy());
    auto [a, sa] = time_convert(QuantType::F16);
    f16.push_back(a);
    f16_size = sa;
    auto [b, sb] = time_convert(QuantType::Q5_0);
    q5.push_back(b);
    q5_size = sb;
  }
  const double mb = static_cast<double>(input_bytes) / 1e6;
  const double cp_rate = mb / median(copies);
  std::printf("checkpoint: %s layout, %.1f MB of f32 weights; median of %d rounds\n", size.c_str(), mb, kRounds);
  std::printf("  cp               %8.1f MB/s\n", cp_rate);
  std::printf("  convert to f16   %8.1f MB/s  (%.1f MB out)  ratio to cp: %.2f\n", mb / median(f16),
              static_cast<double>(f16_size) / 1e6, (mb / median(f16)) / cp_rate);
  std::printf("  convert to q5_0  %8.1f MB/s  (%.1f MB out)  ratio to cp: %.2f\n", mb / median(q5),
              static_cast<double>(q5_size) / 1e6, (mb / median(q5)) / cp_rate);
  fs::remove(copy);
  return 0;
}
