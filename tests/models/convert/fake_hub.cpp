#include "fake_hub.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::test {

FakeHub::FakeHub() { env_.set("QUORVEL_HF_ENDPOINT", server_.url("")); }

HubJson FakeHub::info_json(const HubRepo& repo) {
  HubJson j = HubJson::object();
  j["id"] = repo.id;
  if (repo.sha) j["sha"] = *repo.sha;
  j["tags"] = repo.tags;
  if (!repo.card_data.is_null()) j["cardData"] = repo.card_data;
  if (!repo.config.is_null()) j["config"] = repo.config;
  j["siblings"] = HubJson::array();
  for (const auto& [name, file] : repo.files) {
    HubJson s = {{"rfilename", name}};
    if (file.size_known) s["size"] = file.listed_size.value_or(file.bytes.size());
    j["siblings"].push_back(s);
  }
  j["gated"] = repo.gated;
  j["private"] = repo.is_private;
  j["downloads"] = 12;  // keys the program does not read
  return j;
}

void FakeHub::add(const HubRepo& repo) {
  const auto body = info_json(repo).dump();
  const int status = repo.info_status;
  auto info = [body, status](const FakeRequest&) { return FakeResponse{status, {{"Content-Type", "application/json"}}, body}; };
  std::vector<std::string> revisions{"main"};
  if (repo.sha) revisions.push_back(*repo.sha);
  // The hub finds a repository whatever the case of its name, and answers with its own spelling.
  std::string lower = repo.id;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& id : {repo.id, lower}) {
    server_.route("GET", "/api/models/" + id, info);
    for (const auto& rev : revisions) server_.route("GET", "/api/models/" + id + "/revision/" + rev, info);
  }
  for (const auto& [name, file] : repo.files) {
    for (const auto& rev : revisions) {
      server_.route("GET", fmt::format("/{}/resolve/{}/{}", repo.id, rev, name),
                    [this, file](const FakeRequest& r) { return serve_file(file, r); });
    }
  }
}

FakeResponse FakeHub::serve_file(const HubFile& file, const FakeRequest& request) {
  int now = ++in_flight_;
  int seen = max_in_flight_.load();
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  if (file.delay.count() > 0) std::this_thread::sleep_for(file.delay);
  --in_flight_;
  if (file.status != 0) return FakeResponse{file.status, {}, "no such file"};
  if (file.cut) {
    FakeResponse r{200, {{"Content-Length", "48"}}, ""};
    r.cut_after = 0;
    return r;
  }
  auto range = request.header("range");
  if (!range || file.ignore_range) return FakeResponse{200, {}, file.bytes};
  std::uint64_t first = 0, last = 0;
  if (std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first > last) {
    return FakeResponse{416, {}, ""};
  }
  if (first >= file.bytes.size()) return FakeResponse{416, {}, ""};
  auto part = file.bytes.substr(first, last - first + 1);
  return FakeResponse{206,
                      {{"Content-Range", fmt::format("bytes {}-{}/{}", first, first + part.size() - 1, file.bytes.size())}},
                      part};
}

void FakeHub::set_derived(const std::string& base_id, const std::vector<HubRepo>& models, int status, bool cut) {
  HubJson listing = HubJson::array();
  for (const auto& m : models) listing.push_back(info_json(m));
  {
    std::lock_guard lock(mutex_);
    listings_[base_id] = {cut ? -1 : status, listing.dump()};
  }
  if (listing_routed_) return;
  listing_routed_ = true;
  server_.route("GET", "/api/models", [this](const FakeRequest& r) {
    const std::string key = "filter=base_model:";
    auto at = r.query.find(key);
    std::string base = at == std::string::npos ? "" : r.query.substr(at + key.size(), r.query.find('&', at) - at - key.size());
    std::lock_guard lock(mutex_);
    auto it = listings_.find(base);
    if (it == listings_.end()) return FakeResponse{200, {}, "[]"};
    if (it->second.first < 0) {
      FakeResponse cut_response{200, {{"Content-Length", "100"}}, ""};
      cut_response.cut_after = 0;
      return cut_response;
    }
    return FakeResponse{it->second.first, {}, it->second.second};
  });
}

std::size_t FakeHub::count(const std::string& path_prefix) const {
  auto all = requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const FakeRequest& r) { return r.path.starts_with(path_prefix); }));
}

std::string ggml_header_bytes(std::int32_t n_vocab, std::int32_t n_audio_state, std::int32_t n_audio_layer,
                              std::int32_t n_text_layer, std::int32_t n_mels, std::int32_t ftype, std::uint32_t magic) {
  std::int32_t fields[12] = {static_cast<std::int32_t>(magic), n_vocab, 1500, n_audio_state, 6, n_audio_layer,
                             448, n_audio_state, 6, n_text_layer, n_mels, ftype};
  return std::string(reinterpret_cast<const char*>(fields), 48);
}

LogLines::LogLines() {
  log::install_with(log::Filter::parse("info", log::Level::Error), log::Style::Never);
  testing::internal::CaptureStderr();
}
LogLines::~LogLines() {
  if (!taken_) testing::internal::GetCapturedStderr();
  log::install_with(log::Filter::parse("", log::Level::Error), log::Style::Never);
}
std::string LogLines::take() {
  taken_ = true;
  return testing::internal::GetCapturedStderr();
}

}  // namespace quorvel::test
