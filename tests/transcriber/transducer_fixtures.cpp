#include "transcriber/transducer_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

fs::path script(const char* name) {
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "transcriber" / name;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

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

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-transducer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<std::string> missing_python_onnx() {
  if (!succeeds(fmt::format("{} -c 'import onnx, numpy'", kPython))) {
    return "Debian's python3-onnx and python3-numpy are not installed for /usr/bin/python3";
  }
  return std::nullopt;
}

std::optional<std::string> missing_speech_tools() {
  if (!succeeds("command -v espeak-ng") || !succeeds("command -v sox")) return "espeak-ng or sox is not installed";
  return std::nullopt;
}

void make_transducer_model(const fs::path& folder, const std::string& variant, const std::string& extra_args) {
  run(fmt::format("{} {} {} --variant {} {}", kPython, quoted(script("make_transducer_model.py")), quoted(folder),
                  variant, extra_args));
}

std::vector<float> reference_features(std::span<const float> samples, const fs::path& scratch) {
  fs::path in = scratch / "reference-in.f32";
  fs::path out = scratch / "reference-out.f32";
  write_floats(in, samples);
  run(fmt::format("{} {} {} {}", kPython, quoted(script("feature_reference.py")), quoted(in), quoted(out)));
  return read_floats(out);
}

std::vector<float> espeak_speech(const std::string& text, const fs::path& scratch) {
  fs::path wav = scratch / "speech.wav";
  fs::path raw = scratch / "speech.f32";
  write_text(scratch / "speech.txt", text);
  run(fmt::format("espeak-ng -v en -f {} -w {}", quoted(scratch / "speech.txt"), quoted(wav)));
  run(fmt::format("sox {} -r 16000 -c 1 -e floating-point -b 32 -t raw {}", quoted(wav), quoted(raw)));
  return read_floats(raw);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quorvel::testing
