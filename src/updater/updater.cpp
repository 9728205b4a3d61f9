#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "common/files.h"
#include "common/log.h"

#ifndef QUORVEL_UPDATE_FEED_URL
#define QUORVEL_UPDATE_FEED_URL ""
#endif
#ifndef QUORVEL_UPDATE_PUBLIC_KEY
#define QUORVEL_UPDATE_PUBLIC_KEY ""
#endif

namespace quorvel::updater {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::updater";
// A feed is a page of JSON; a program file is tens of megabytes.
constexpr std::uint64_t kFeedLimit = 1 << 20;
constexpr std::uint64_t kProgramLimit = 512ull << 20;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

Result<std::string> fetch(const HttpClient& http, const std::string& url, std::uint64_t limit,
                          const std::atomic<bool>* cancel) {
  HttpRequest request;
  request.cancel = cancel;
  request.url = url;
  request.body_limit = limit;
  auto response = http.send(request);
  if (!response) return fail(response.error());
  if (!response->ok()) return failf("the update server answered {}", response->status);
  return std::move(response->body);
}

// The numeric parts of a version and whether it is a pre-release.
std::pair<std::vector<std::uint64_t>, bool> version_parts(std::string_view v) {
  if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
  auto cut = v.find_first_of("-+");
  bool pre = cut != std::string_view::npos && v[cut] == '-';
  v = v.substr(0, cut);
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), n);
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return {parts, pre};
}

}  // namespace

UpdateConfig update_config_from_environment() {
  return UpdateConfig{env_or("QUORVEL_UPDATE_FEED", QUORVEL_UPDATE_FEED_URL),
                      env_or("QUORVEL_UPDATE_KEY", QUORVEL_UPDATE_PUBLIC_KEY)};
}

int compare_versions(std::string_view a, std::string_view b) {
  auto [pa, pre_a] = version_parts(a);
  auto [pb, pre_b] = version_parts(b);
  if (pa != pb) return pa < pb ? -1 : 1;
  if (pre_a != pre_b) return pre_a ? -1 : 1;
  return 0;
}

Result<std::optional<UpdateOffer>> read_feed(std::string_view feed, std::string_view current_version) {
  auto parsed = json::parse_strict(feed);
  if (!parsed || !parsed->is_object()) return fail("the update feed is not a JSON object");
  const json::Json& raw = *parsed;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = raw.find(name);
    if (it == raw.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version");
  auto url = text("url");
  auto artifact_signature = text("signature");
  if (!version || !url || !artifact_signature) {
    return fail("the update feed lacks its version, program address or signature");
  }
  if (compare_versions(*version, current_version) <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(UpdateOffer{*version, text("notes").value_or(""), text("date"), *url,
                                                *artifact_signature, raw});
}

Updater::Updater(UpdateConfig config, std::string current_version, fs::path program, const HttpClient& http)
    : config_(std::move(config)), current_version_(std::move(current_version)), program_(std::move(program)),
      http_(http) {}

Result<MinisignKey> Updater::key() const { return parse_public_key(config_.public_key); }

Result<std::optional<UpdateOffer>> Updater::check(const std::atomic<bool>* cancel) const {
  if (!has_feed()) return std::optional<UpdateOffer>();
  if (!acceptable_service_url(config_.feed_url)) return fail("the update feed address is neither https nor http to this machine");
  auto key = this->key();
  if (!key) return fail(key.error());
  auto feed = fetch(http_, config_.feed_url, kFeedLimit, cancel);
  if (!feed) return fail(feed.error().context("the update feed could not be fetched"));
  auto signature = fetch(http_, config_.feed_url + ".minisig", kFeedLimit, cancel);
  if (!signature) return fail(signature.error().context("the update feed's signature could not be fetched"));
  if (auto verified = verify_signature(*key, *feed, *signature); !verified) {
    log::warn(kTarget, "update feed refused: {}", verified.error().what());
    return fail("the update feed's signature does not verify");
  }
  return read_feed(*feed, current_version_);
}

Result<void> Updater::download_and_install(const UpdateOffer& offer, const DownloadEvents& events,
                                           const std::atomic<bool>* cancel) const {
  auto key = this->key();
  if (!key) return fail(key.error());
  std::string body;
  bool started = false;
  HttpRequest request;
  request.url = offer.url;
  request.cancel = cancel;
  request.body_limit = kProgramLimit;
  request.timeout = std::chrono::hours(1);
  request.stall_timeout = std::chrono::seconds(60);
  request.on_head = [&](long status, const HttpHeaders& headers) {
    if (status < 200 || status >= 300) return true;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
      std::uint64_t n = 0;
      if (name == "content-length" &&
          std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) {
        length = n;
      }
    }
    started = true;
    if (events.started) events.started(length);
    return true;
  };
  request.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    if (events.progress) events.progress(chunk.size());
    return true;
  };
  auto response = http_.send(request);
  if (!response) return fail(response.error().context("the update could not be downloaded"));
  if (!response->ok()) return failf("the update server answered {}", response->status);
  if (!started && events.started) events.started(std::nullopt);
  if (auto verified = verify_signature(*key, body, offer.signature); !verified) {
    log::warn(kTarget, "downloaded program refused: {}", verified.error().what());
    return fail("the update's signature does not verify");
  }
  return replace_program(program_, body);
}

Result<void> replace_program(const fs::path& program, std::string_view bytes) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fail(Error("the program file cannot be read", Error(os_error_text(errno))));
  const fs::path folder = program.parent_path().empty() ? fs::path(".") : program.parent_path();
  if (::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fail("the program file is not writable by this user");
  }
  fs::path tmp = folder / ("." + program.filename().string() + ".update");
  AtomicWrite options;
  options.tmp_path = tmp;
  options.mode = st.st_mode & 07777;
  options.durable = true;
  if (auto written = write_file_atomic(program, bytes, options); !written) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(written.error().context("the program file could not be replaced"));
  }
  return {};
}

fs::path running_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

std::vector<std::string> running_arguments() {
  std::vector<std::string> args;
  auto text = read_file("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

Result<void> exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(Error("the new program could not be started", Error(os_error_text(errno))));
}

}  // namespace quorvel::updater
