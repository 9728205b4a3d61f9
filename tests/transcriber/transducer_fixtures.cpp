#include "transcriber/transducer_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/run_process.h"
#include "support/test_paths.h"

namespace quorvel::test {

namespace fs = std::filesystem;

namespace {

const fs::path kPython = "/usr/bin/python3";

fs::path script(const char* name) { return source_dir() / "tests" / "transcriber" / name; }

void run(const fs::path& program, const std::vector<std::string>& args) {
  ProcessResult result = run_process(program, args);
  if (result.status != 0) {
    throw std::runtime_error(program.string() + " failed with status " + std::to_string(result.status) + ": " +
                             result.err);
  }
}

bool runs(const fs::path& program, const std::vector<std::string>& args) {
  return fs::exists(program) && run_process(program, args).status == 0;
}

void write_floats(const fs::path& path, std::span<const float> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

}  // namespace

std::optional<std::string> missing_python_onnx() {
  if (!runs(kPython, {"-c", "import onnx, numpy"})) {
    return "Debian's python3-onnx and python3-numpy are not installed for /usr/bin/python3";
  }
  return std::nullopt;
}

std::optional<std::string> missing_speech_tools() {
  if (!runs("/usr/bin/espeak-ng", {"--version"}) || !runs("/usr/bin/sox", {"--version"})) {
    return "espeak-ng or sox is not installed";
  }
  return std::nullopt;
}

void make_transducer_model(const fs::path& folder, const std::string& variant) {
  run(kPython, {script("make_transducer_model.py").string(), folder.string(), "--variant", variant});
}

void make_segmentation_model(const fs::path& file, const std::string& variant) {
  run(kPython, {script("make_segmentation_model.py").string(), file.string(), "--variant", variant});
}

std::vector<float> reference_features(std::span<const float> samples, const fs::path& scratch) {
  fs::path in = scratch / "reference-in.f32";
  fs::path out = scratch / "reference-out.f32";
  write_floats(in, samples);
  run(kPython, {script("feature_reference.py").string(), in.string(), out.string()});
  return read_floats(out);
}

std::vector<float> espeak_speech(const std::string& text, const fs::path& scratch, const std::string& voice) {
  fs::path wav = scratch / "speech.wav";
  fs::path raw = scratch / "speech.f32";
  run("/usr/bin/espeak-ng", {"-v", voice, "-w", wav.string(), "--", text});
  run("/usr/bin/sox", {wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string()});
  return read_floats(raw);
}

LoudSpan loud_span(std::span<const float> speech) {
  auto loud = [](float s) { return std::fabs(s) > 0.02f; };
  auto onset = static_cast<std::size_t>(std::find_if(speech.begin(), speech.end(), loud) - speech.begin());
  auto offset =
      speech.size() - static_cast<std::size_t>(std::find_if(speech.rbegin(), speech.rend(), loud) - speech.rbegin());
  return {onset, offset};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quorvel::test
