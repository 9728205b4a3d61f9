#pragma once
// Stand-ins for the models tests: a hub that serves model files the way the real one does
// (through a redirect to the file's storage), and the models it serves.

#include <string>
#include <utility>
#include <vector>

#include "models/model.h"
#include "support/fake_http_server.h"
#include "support/ggml_tiny_writer.h"

namespace quorvel::test {

// A hub model that is built on this device from the checkpoint files it lists.
inline Model conversion_model(std::string name, std::string repo, std::vector<std::string> files,
                              std::string quantization) {
  Model m;
  m.name = std::move(name);
  m.repo = std::move(repo);
  m.files = std::move(files);
  m.custom = CustomModelInfo{.label = m.repo.substr(m.repo.find('/') + 1), .architecture = "tiny",
                             .quantization = std::move(quantization), .convert_on_device = true};
  return m;
}

// The hub's base address for a fake server.
inline std::string hub_endpoint(const FakeHttpServer& hub) {
  std::string url = hub.url("/");
  url.pop_back();
  return url;
}

// Serves `body` at /<repo>/resolve/main/<file> through a redirect, for HEAD and GET alike.
inline void serve_hub_file(FakeHttpServer& hub, const std::string& repo, const std::string& file,
                           std::string body) {
  const std::string stored = "/storage/" + repo + "/" + file;
  hub.route("*", "/" + repo + "/resolve/main/" + file, [&hub, stored](const FakeRequest&) {
    return FakeResponse{302, {{"Location", hub.url(stored)}}, "see elsewhere"};
  });
  hub.route("*", stored, [body = std::move(body)](const FakeRequest&) { return FakeResponse{200, {}, body}; });
}

// The bytes of a sound whisper model file (of the micro layout); seeds give different files.
inline std::string model_file_bytes(std::uint64_t seed = 7) { return ggml_model_bytes(micro_model(seed)); }

// Deterministic bytes of a given size.
inline std::string file_bytes(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7919) % 251);
  return out;
}

}  // namespace quorvel::test
