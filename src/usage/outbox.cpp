#include "usage/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <cstdlib>
#include "common/files.h"
#include "common/http_client.h"
#include "common/log.h"
#include "usage/usage_file.h"

namespace quorvel::usage {
namespace fs = std::filesystem;
namespace {

using json::Json;

constexpr std::string_view kOutboxLog = "quorvel_lib::usage::outbox";

std::optional<OutboxLine> read_line(const Json& v) {
  const Json* at = nullptr;
  const Json* event = nullptr;
  if (v.is_object()) {
    // parse_strict has refused a repeated key already.
    if (auto it = v.find("at_ms"); it != v.end()) at = &*it;
    if (auto it = v.find("event"); it != v.end()) event = &*it;
  } else if (v.is_array() && v.size() == 2) {
    at = &v[0];
    event = &v[1];
  }
  if (at == nullptr || event == nullptr || !at->is_number_unsigned() || !event->is_object()) return std::nullopt;
  return OutboxLine{at->get<std::uint64_t>(), *event};
}

std::uint64_t ago_s(std::uint64_t now_ms, std::uint64_t at_ms) { return now_ms > at_ms ? (now_ms - at_ms) / 1000 : 0; }

std::vector<OutboxLine> parse_lines(std::string_view rest) {
  std::vector<OutboxLine> lines;
  // Line by line: bytes that are not UTF-8 spoil only the line they are in.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!is_valid_utf8(one)) continue;
    if (auto line = parse_outbox_line(one)) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

std::optional<OutboxLine> parse_outbox_line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return read_line(*parsed);
}

std::string outbox_line_text(const OutboxLine& line) {
  Json j = Json::object();
  j["at_ms"] = line.at_ms;
  j["event"] = line.event;
  return ascii_json(j);
}

std::vector<OutboxLine> Outbox::read_all_locked() const {
  auto text = read_own_file(file_);
  return text ? parse_lines(*text) : std::vector<OutboxLine>();
}

std::vector<OutboxLine> Outbox::read_all() const {
  std::lock_guard lock(mutex_);
  return read_all_locked();
}

std::size_t Outbox::size() const { return read_all().size(); }

Result<void> Outbox::rewrite_locked(const std::vector<OutboxLine>& lines) {
  if (lines.empty()) {
    delete_locked();
    return {};
  }
  std::string buffer;
  for (const auto& line : lines) {
    buffer += outbox_line_text(line);
    buffer += '\n';
  }
  return write_file_atomic(file_, buffer);
}

void OutboxWarnings::failed(std::string_view target, std::string_view what, const Error& error) {
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = last_.try_emplace(std::string(what), error.what());
    if (!fresh) {
      if (it->second == error.what()) return;
      it->second = error.what();
    }
  }
  log::warn(target, "{}: {}", what, error.what());
}

void OutboxWarnings::succeeded(std::string_view what) {
  std::lock_guard lock(mutex_);
  if (auto it = last_.find(what); it != last_.end()) last_.erase(it);
}

void Outbox::delete_locked() {
  static constexpr std::string_view kWhat = "could not delete the usage outbox";
  std::error_code ec;
  fs::remove(file_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warnings_.failed(kOutboxLog, kWhat, Error(fs_error_text(ec)));
  } else {
    warnings_.succeeded(kWhat);
  }
}

void Outbox::remove_file() {
  std::lock_guard lock(mutex_);
  delete_locked();
}

Result<void> Outbox::append(std::uint64_t at_ms, Json event) {
  std::lock_guard lock(mutex_);
  OutboxLine line{at_ms, std::move(event)};
  auto existing = read_own_file(file_);
  auto lines = existing ? parse_lines(*existing) : std::vector<OutboxLine>();
  if (lines.size() >= kCap) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kCap - 1));
    lines.push_back(std::move(line));
    return rewrite_locked(lines);
  }
  std::string text = outbox_line_text(line);
  text += '\n';
  // A cut-off last line must not swallow the new one.
  if (existing && !existing->empty() && existing->back() != '\n') text.insert(text.begin(), '\n');
  TRY(int fd, open_append(file_));
  auto written = write_all(fd, text);
  ::close(fd);
  return written;
}

OutboxBatch Outbox::take_batch(std::uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  auto lines = read_all_locked();
  OutboxBatch batch;
  batch.taken = std::min(lines.size(), kBatch);
  for (std::size_t i = 0; i < batch.taken; ++i) {
    Json event = std::move(lines[i].event);
    event["ago_s"] = ago_s(now_ms, lines[i].at_ms);
    batch.events.push_back(std::move(event));
  }
  return batch;
}

Result<void> Outbox::remove_sent(const std::vector<Json>& events) {
  std::set<std::string> ids;
  for (const auto& e : events) {
    auto it = e.find("id");
    if (it != e.end() && it->is_string()) ids.insert(it->get<std::string>());
  }
  std::lock_guard lock(mutex_);
  auto lines = read_all_locked();
  std::erase_if(lines, [&](const OutboxLine& line) {
    auto it = line.event.find("id");
    return it != line.event.end() && it->is_string() && ids.contains(it->get<std::string>());
  });
  return rewrite_locked(lines);
}

std::optional<UsageServiceSettings> usage_service_from_env() {
  const char* base = std::getenv("QUORVEL_USAGE_BASE_URL");
  if (base == nullptr || *base == '\0') return std::nullopt;
  if (!acceptable_service_url(base)) {
    log::warn("quorvel_lib::usage", "QUORVEL_USAGE_BASE_URL is neither https nor http to this machine; usage statistics are not sent");
    return std::nullopt;
  }
  const char* token = std::getenv("QUORVEL_USAGE_TOKEN");
  return UsageServiceSettings{base, token == nullptr ? "" : token};
}

namespace {

class HttpUploader final : public UsageUploader {
 public:
  explicit HttpUploader(UsageServiceSettings settings) : settings_(std::move(settings)) {}

  Result<void> send(const std::vector<Json>& events, std::chrono::milliseconds limit,
                    const std::atomic<bool>* cancel) override {
    Json body = Json::object();
    body["events"] = events;
    HttpRequest request;
    request.method = "POST";
    std::string base = settings_.base_url;
    while (base.ends_with('/')) base.pop_back();
    request.url = base + "/usage";
    auto dot = settings_.token.find('.');
    const std::string one = settings_.token.substr(0, dot);
    const std::string two = dot == std::string::npos ? std::string() : settings_.token.substr(dot + 1);
    request.headers = {{"authorization", fmt::format("Bearer {}.{}", one, two)},
                       {"Content-Type", "application/json"}};
    request.body = ascii_json(body);
    request.timeout = limit;
    request.follow_redirects = false;
    request.cancel = cancel;
    // Only the status counts: the transfer ends at the answer's first body byte, whatever follows.
    request.max_body = 0;
    auto answer = shared_http_client().send(request);
    if (!answer) return fail(Error(fmt::format("usage request failed: {}", answer.error().what())));
    if (answer->ok()) return {};
    auto phrase = http_reason_phrase(answer->status);
    return fail(Error(fmt::format("usage request answered {} {}", answer->status,
                                  phrase.empty() ? std::string_view("<unknown status code>") : phrase)));
  }

 private:
  UsageServiceSettings settings_;
};

}  // namespace

std::shared_ptr<UsageUploader> http_uploader(UsageServiceSettings settings) {
  return std::make_shared<HttpUploader>(std::move(settings));
}

}  // namespace quorvel::usage
