#include "platform/file_audio_host.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/log.h"
#include "platform/wav_file.h"

namespace quorvel::platform {
namespace {

constexpr const char* kMicId = "file:microphone";
constexpr const char* kSystemId = "file:system";

class FileStream final : public AudioStream {
 public:
  FileStream(WavReader reader, FilePace pace, DataCallback on_data, ErrorCallback on_error)
      : reader_(std::move(reader)), pace_(pace), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~FileStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start() override {
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "file-audio");
    const StreamConfig& config = reader_.config();
    const std::size_t frames_per_buffer =
        std::max<std::size_t>(1, config.sample_rate * static_cast<std::size_t>(kCaptureBuffer.count()) / 1000);
    std::vector<std::byte> buffer;
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t frames_done = 0;
    while (true) {
      if (auto read = reader_.read_frames(frames_per_buffer, buffer); !read) {
        on_error_(read.error());
        return;
      }
      if (buffer.empty()) return;
      const std::size_t frames = buffer.size() / reader_.frame_bytes();
      frames_done += frames;
      // A device hands over a buffer once it has been captured, so its end sets the pace.
      if (pace_ == FilePace::RealTime) {
        const auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(double(frames_done) /
                                                                   config.sample_rate));
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
      } else {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      on_data_(AudioData{buffer.data(), frames * config.channels, config.format});
    }
  }

  WavReader reader_;
  FilePace pace_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class FileAudioHost final : public AudioHost {
 public:
  explicit FileAudioHost(FileAudioSettings settings) : settings_(std::move(settings)) {}

  Result<std::vector<AudioDevice>> input_devices() override {
    std::vector<AudioDevice> out;
    if (settings_.microphone) out.push_back(device(DeviceKind::Input));
    return out;
  }
  Result<std::optional<AudioDevice>> default_input_device() override {
    if (!settings_.microphone) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(device(DeviceKind::Input));
  }
  Result<std::optional<AudioDevice>> default_output_device() override {
    if (!settings_.system_audio) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(device(DeviceKind::Output));
  }
  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
    return config_of(device);
  }
  Result<StreamConfig> default_output_config(const AudioDevice& device) override {
    return config_of(device);
  }
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override {
    TRY(const std::filesystem::path path, path_of(device));
    TRY(WavReader reader, WavReader::open(path));
    if (reader.config() != config) {
      return failf("{} holds {} Hz, {} channel(s), {}; the stream asked for {} Hz, {}, {}",
                   path.string(), reader.config().sample_rate, reader.config().channels,
                   sample_format_name(reader.config().format), config.sample_rate, config.channels,
                   sample_format_name(config.format));
    }
    return std::unique_ptr<AudioStream>(std::make_unique<FileStream>(
        std::move(reader), settings_.pace, std::move(on_data), std::move(on_error)));
  }

 private:
  AudioDevice device(DeviceKind kind) const {
    const auto& path = kind == DeviceKind::Input ? settings_.microphone : settings_.system_audio;
    return AudioDevice{kind, kind == DeviceKind::Input ? kMicId : kSystemId,
                       path->filename().string()};
  }
  Result<std::filesystem::path> path_of(const AudioDevice& device) const {
    if (device.id == kMicId && settings_.microphone) return *settings_.microphone;
    if (device.id == kSystemId && settings_.system_audio) return *settings_.system_audio;
    return failf("unknown file device {}", device.id);
  }
  Result<StreamConfig> config_of(const AudioDevice& device) const {
    TRY(const std::filesystem::path path, path_of(device));
    TRY(WavReader reader, WavReader::open(path));
    return reader.config();
  }

  FileAudioSettings settings_;
};

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<FileAudioSettings> file_audio_settings_from_env() {
  FileAudioSettings settings;
  settings.microphone = env_path("QUORVEL_AUDIO_MIC_FILE");
  settings.system_audio = env_path("QUORVEL_AUDIO_SYSTEM_FILE");
  if (!settings.microphone && !settings.system_audio) return std::nullopt;
  const char* pace = std::getenv("QUORVEL_AUDIO_FILE_PACE");
  if (pace != nullptr && std::string_view(pace) == "fast") {
    settings.pace = FilePace::Fast;
  } else if (pace != nullptr && *pace != '\0' && std::string_view(pace) != "realtime") {
    log::warn("quorvel_lib::audio_capture",
              "QUORVEL_AUDIO_FILE_PACE must be realtime or fast, not {}; playing in real time", pace);
  }
  return settings;
}

std::shared_ptr<AudioHost> make_file_audio_host(FileAudioSettings settings) {
  return std::make_shared<FileAudioHost>(std::move(settings));
}

}  // namespace quorvel::platform
