#pragma once
// Stand-ins for the models tests: an event sink that keeps what it is given, and a hub that
// serves model files the way the real one does (a redirect to the file's storage).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/event_sink.h"
#include "support/fake_http_server.h"

namespace quorvel::test {

class EventLog final : public EventSink {
 public:
  Result<void> emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    return {};
  }
  std::vector<json::Json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e.second);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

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

// Deterministic bytes of a given size.
inline std::string file_bytes(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7919) % 251);
  return out;
}

}  // namespace quorvel::test
