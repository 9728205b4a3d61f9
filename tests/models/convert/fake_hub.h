#pragma once
// A fake Hugging Face hub on 127.0.0.1 for the hub tests: model-info records, derived-model
// listings and files served by byte range, with per-file delays and a count of the requests in
// flight. QUORVEL_HF_ENDPOINT points at it while it lives.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace quorvel::test {

using HubJson = nlohmann::ordered_json;

struct HubFile {
  std::string bytes;
  std::optional<std::uint64_t> listed_size;  // the size in the model info; the bytes' size when unset
  bool size_known = true;                    // false lists the file without a size
  std::chrono::milliseconds delay{0};        // before the answer, counted as in flight
  int status = 0;                            // answer this status instead of the bytes
  bool ignore_range = false;                 // answer 200 with every byte
  bool cut = false;                          // close the connection before the body
};

struct HubRepo {
  std::string id;
  std::optional<std::string> sha = "0123abcd";
  std::vector<std::string> tags;
  HubJson card_data;  // null: absent
  HubJson config;     // null: absent
  HubJson gated = false;
  bool is_private = false;
  std::map<std::string, HubFile> files;  // listed in name order
  int info_status = 200;                 // 404, 401, ... instead of the record
};

class FakeHub {
 public:
  FakeHub();
  // Routes the model info (default branch, "main" and the sha) and every file at both revisions.
  void add(const HubRepo& repo);
  // The listing of models whose base model is `base_id`: records as the hub sends them with full=true.
  void set_derived(const std::string& base_id, const std::vector<HubRepo>& models, int status = 200, bool cut = false);
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  // Requests whose path starts with the prefix.
  std::size_t count(const std::string& path_prefix) const;
  int max_in_flight() const { return max_in_flight_; }
  FakeHttpServer& server() { return server_; }

  static HubJson info_json(const HubRepo& repo);

 private:
  FakeResponse serve_file(const HubFile& file, const FakeRequest& request);

  FakeHttpServer server_;
  ScopedEnv env_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::map<std::string, std::pair<int, std::string>> listings_;
  bool listing_routed_ = false;
  std::mutex mutex_;
};

// The first 48 bytes of a whisper ggml file.
std::string ggml_header_bytes(std::int32_t n_vocab, std::int32_t n_audio_state, std::int32_t n_audio_layer,
                              std::int32_t n_text_layer, std::int32_t n_mels, std::int32_t ftype,
                              std::uint32_t magic = 0x67676D6C);

// Collects log lines at info level and above while it lives.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::string take();

 private:
  bool taken_ = false;
};

}  // namespace quorvel::test
