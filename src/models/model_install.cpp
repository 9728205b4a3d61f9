#include "models/model_install.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "common/env.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "models/ggml_model_file.h"
#include "models/hub_client.h"
#include "models/model_catalog.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModelInstallLog = "quorvel_lib::model_catalog";

struct Installer {
  const fs::path& data_dir;
  const Model& model;
  InstallWatch& watch;
  const InstallOptions& options;
  HttpClient client;

  bool converting = false;
  fs::path target;
  std::vector<std::string> urls;
  std::vector<std::optional<std::uint64_t>> sizes;
  bool total_known = true;
  std::uint64_t total = 0;
  std::uint64_t safetensors_sum = 0;
  std::uint64_t downloaded = 0;

  std::uint64_t reported_total() const { return total + safetensors_sum; }
  void publish() { watch.publish(downloaded, total_known, reported_total()); }

  Result<void> prepare() {
    if (model.repo.empty()) {
      return failf("{} came from a file on this device and is no longer there; add it again",
                   model.name);
    }
    if (model.files.empty()) return failf("{} lists no files to download", model.name);
    const std::string revision = install_revision(model);
    for (const std::string& entry : model.files) {
      TRY(std::string url, hub_file_url(options.hub_endpoint, model.repo, revision, entry));
      urls.push_back(std::move(url));
    }
    converting = converts_on_device(model);
    target = converting ? checkpoint_dir(data_dir, model) : model_dir(data_dir, model);
    return create_dirs(target);
  }

  void size_pass() {
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      HttpRequest request{.method = "HEAD", .url = urls[i]};
      request.decode_content = false;
      request.stall_timeout = options.stall_limit;
      request.cancel = options.cancel;
      std::optional<std::uint64_t> size;
      auto response = client.send(request);
      if (!response) {
        log::info(kModelInstallLog, "hf: size of {} unknown: {}", model.files[i], response.error().what());
      } else if (response->ok()) {
        if (auto length = response->header("content-length")) size = parse_content_length(*length, false);
      }
      sizes.push_back(size);
      if (!size) {
        total_known = false;
        continue;
      }
      if (!total_known) continue;
      total += *size;
      if (converting && model.files[i].ends_with(".safetensors")) safetensors_sum += *size;
    }
  }

  Result<void> fetch(std::size_t i) {
    const std::string& entry = model.files[i];
    const fs::path destination = target / local_file_name(entry);
    const fs::path partial = partial_path(destination);

    if (converting) {
      std::error_code ec;
      if (fs::exists(destination, ec)) {
        // A checkpoint file kept from an earlier attempt is not fetched again.
        auto size = fs::file_size(destination, ec);
        downloaded += ec ? 0 : size;
        publish();
        return {};
      }
    }

    UniqueFd file;
    std::optional<Error> file_error;
    long status = 0;
    // The body's own length, else the size pass's: a body may never grow past it.
    std::optional<std::uint64_t> expected;
    bool overrun = false;
    std::uint64_t written = 0;

    HttpRequest request{.method = "GET", .url = urls[i]};
    // The byte count is checked against the announced length, so the body must arrive as stored.
    request.decode_content = false;
    request.stall_timeout = options.stall_limit;
    request.min_rate = options.min_rate;
    request.cancel = options.cancel;
    request.on_head = [&](long code, const HttpHeaders& headers) {
      status = code;
      if (code < 200 || code >= 300) return false;
      expected = sizes[i];
      for (const auto& [name, value] : headers) {
        if (name == "content-length") {
          if (auto announced = parse_content_length(value, true)) expected = announced;
        }
      }
      // The partial file is begun only once the hub has said yes.
      auto opened = open_regular(partial, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!opened) {
        file_error = opened.error();
        return false;
      }
      file = std::move(*opened);
      return true;
    };
    request.on_data = [&](std::string_view chunk) {
      if (expected && chunk.size() > *expected - written) {
        overrun = true;
        return false;
      }
      if (auto w = write_all(file.get(), chunk); !w) {
        file_error = w.error();
        return false;
      }
      written += chunk.size();
      downloaded += chunk.size();
      publish();
      return true;
    };

    auto response = client.send(request);
    if (file_error) return fail(*file_error);
    if (status != 0 && (status < 200 || status >= 300)) {
      return failf("download failed for {}: HTTP {} {}", entry, status, http_reason_phrase(status));
    }
    if (overrun) {
      // Nothing of an answer that is not the file announced is kept.
      file.reset();
      std::error_code ignored;
      fs::remove(partial, ignored);
      return failf("the download of {} is longer than the {} bytes announced", entry, *expected);
    }
    if (!response) return fail(response.error());
    if (file.get() < 0) return fail("the hub's answer ended before its body");

    // A body cut short without the transport noticing must never pass for the whole file.
    if (expected && written != *expected) {
      return failf("the download of {} ended after {} of {} bytes", entry, written, *expected);
    }
    if (::fdatasync(file.get()) != 0) return fail_errno(errno);
    TRY_VOID(file.close());
    // A whisper model file is read as whisper.cpp will read it before it takes its place.
    if (model.engine == Engine::Whisper && !converting && i == 0) {
      if (auto checked = check_ggml_model_file(partial, entry); !checked) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return fail(checked.error());
      }
    }
    std::error_code ec;
    fs::rename(partial, destination, ec);
    if (ec) return fail(fs_error_text(ec));
    return {};
  }

  Result<fs::path> run() {
    TRY_VOID(prepare());
    size_pass();
    for (std::size_t i = 0; i < model.files.size(); ++i) TRY_VOID(fetch(i));
    if (converting) {
      const bool known = total_known;
      const std::uint64_t reported = reported_total();
      TRY_VOID(options.convert(ConversionHandoff{data_dir, model, downloaded, safetensors_sum, options.cancel},
                               [this, known, reported](std::uint64_t value) { watch.publish(value, known, reported); }));
    }
    return model_path(data_dir, model);
  }
};

std::optional<json::Json> progress_numbers(const DownloadProgress& p) {
  if (p.total_state == DownloadProgress::Total::NotReported) return std::nullopt;
  json::Json total = p.total_state == DownloadProgress::Total::Known ? json::Json(p.total) : json::Json();
  return json::Json::array({p.downloaded, total});
}

// Emits "model:progress" for each value that differs from the last one this reader emitted.
class ProgressForwarder {
 public:
  ProgressForwarder(EventSink* events, std::string name) : events_(events), name_(std::move(name)) {}

  void offer(const DownloadProgress& value) {
    auto numbers = progress_numbers(value);
    if (!numbers || numbers == last_) return;
    last_ = numbers;
    if (!events_) return;
    if (auto sent = events_->emit("model:progress", progress_json(name_, value)); !sent) {
      log::debug(kModelInstallLog, "model:progress not delivered: {}", sent.error().what());
    }
  }

 private:
  EventSink* events_;
  std::string name_;
  std::optional<json::Json> last_;
};

struct InstallRegistry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<InstallWatch>> running;
};

InstallRegistry& registry() {
  static InstallRegistry r;
  return r;
}

Error outcome_error(const std::variant<fs::path, std::string>& outcome) {
  return Error(std::get<std::string>(outcome));
}

}  // namespace

void InstallWatch::publish(std::uint64_t downloaded, bool total_known, std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    value_.downloaded = downloaded;
    value_.total_state = total_known ? DownloadProgress::Total::Known : DownloadProgress::Total::Unknown;
    value_.total = total_known ? total : 0;
    ++version_;
  }
  changed_.notify_all();
}

void InstallWatch::finish(std::variant<fs::path, std::string> outcome) {
  {
    std::lock_guard lock(mutex_);
    value_.outcome = std::move(outcome);
    ++version_;
  }
  changed_.notify_all();
}

void InstallWatch::close() {
  {
    std::lock_guard lock(mutex_);
    sender_alive_ = false;
  }
  changed_.notify_all();
}

InstallWatch::Snapshot InstallWatch::snapshot() const {
  std::lock_guard lock(mutex_);
  return {value_, version_, sender_alive_};
}

InstallWatch::Snapshot InstallWatch::wait_change(std::uint64_t seen, const std::atomic<bool>* cancel) const {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return version_ != seen || !sender_alive_ || (cancel && cancel->load()); };
  if (cancel) {
    // A cancel flag has no way to wake the condition, so it is looked at now and then.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), ready)) {
    }
  } else {
    changed_.wait(lock, ready);
  }
  return {value_, version_, sender_alive_};
}

InstallOptions install_options_from_env() {
  InstallOptions options;
  options.hub_endpoint = hub_endpoint();
  if (auto secs = env_whole_number("QUORVEL_HF_STALL_SECS", 86'400, kModelInstallLog)) options.stall_limit = std::chrono::seconds(*secs);
  if (auto rate = env_whole_number("QUORVEL_HF_MIN_RATE", std::uint64_t{1} << 40, kModelInstallLog)) {
    options.min_rate.bytes_per_second = *rate;
  }
  if (auto secs = env_whole_number("QUORVEL_HF_MIN_RATE_SECS", 86'400, kModelInstallLog)) {
    options.min_rate.window = std::chrono::seconds(*secs);
  }
  return options;
}

std::string install_revision(const Model& model) {
  if (model.custom && model.custom->revision) return *model.custom->revision;
  return "main";
}

std::optional<std::uint64_t> parse_content_length(std::string_view text, bool allow_zero) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return c < 0x21 || c > 0x7E; })) {
    return std::nullopt;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 && !allow_zero) return std::nullopt;
  return value;
}

json::Json progress_json(std::string_view name, const DownloadProgress& progress) {
  json::Json out = json::Json::object();
  out["name"] = name;
  out["downloaded"] = progress.downloaded;
  out["total"] = progress.total_state == DownloadProgress::Total::Known ? json::Json(progress.total)
                                                                        : json::Json();
  return out;
}

Result<fs::path> run_model_install(const fs::path& data_dir, const Model& model, InstallWatch& watch,
                                   const InstallOptions& options) {
  Installer installer{data_dir, model, watch, options, HttpClient()};
  auto result = installer.run();
  if (options.cancel && options.cancel->load()) return result;
  if (result) {
    watch.finish(*result);
  } else {
    watch.finish(result.error().what());
  }
  return result;
}

Result<fs::path> model_download_task(EventSink* events, const fs::path& data_dir, const Model& model,
                                     const InstallOptions& options) {
  const fs::path key = model_path(data_dir, model);
  InstallRegistry& reg = registry();
  while (true) {
    std::shared_ptr<InstallWatch> watch;
    bool lead = false;
    {
      std::lock_guard lock(reg.mutex);
      auto it = reg.running.find(key);
      if (it != reg.running.end() && it->second->snapshot().sender_alive) {
        watch = it->second;
      } else {
        watch = std::make_shared<InstallWatch>();
        reg.running[key] = watch;
        lead = true;
      }
    }

    if (!lead) {
      ProgressForwarder forwarder(events, model.name);
      std::uint64_t seen = 0;
      InstallWatch::Snapshot snap = watch->snapshot();
      while (true) {
        forwarder.offer(snap.value);
        if (snap.value.outcome) {
          if (auto* path = std::get_if<fs::path>(&*snap.value.outcome)) return *path;
          return fail(outcome_error(*snap.value.outcome));
        }
        if (!snap.sender_alive) break;  // the leader stopped without an outcome: start over
        if (options.cancel && options.cancel->load()) return fail("cancelled");
        seen = snap.version;
        snap = watch->wait_change(seen, options.cancel);
      }
      continue;
    }

    std::thread forward([watch, events, name = model.name] {
      pthread_setname_np(pthread_self(), "model-progress");
      ProgressForwarder forwarder(events, name);
      std::uint64_t seen = 0;
      while (true) {
        auto snap = watch->wait_change(seen, nullptr);
        seen = snap.version;
        forwarder.offer(snap.value);
        if (snap.value.outcome || !snap.sender_alive) return;
      }
    });
    auto result = run_model_install(data_dir, model, *watch, options);
    watch->close();
    forward.join();
    {
      std::lock_guard lock(reg.mutex);
      auto it = reg.running.find(key);
      if (it != reg.running.end() && it->second == watch) reg.running.erase(it);
    }
    return result;
  }
}

}  // namespace quorvel
