#include "capture_fakes.h"

namespace quorvel::test {

namespace {

class FakeStreamHandle final : public platform::AudioStream {
 public:
  explicit FakeStreamHandle(std::shared_ptr<FakeAudioHost::Stream> stream,
                            std::optional<Error> start_error)
      : stream_(std::move(stream)), start_error_(std::move(start_error)) {}
  Result<void> start() override {
    if (start_error_) return fail(*start_error_);
    stream_->started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioHost::Stream> stream_;
  std::optional<Error> start_error_;
};

}  // namespace

Result<std::unique_ptr<platform::AudioStream>> FakeAudioHost::build_input_stream(
    const platform::AudioDevice& device, const platform::StreamConfig& config,
    platform::DataCallback on_data, platform::ErrorCallback on_error) {
  std::unique_lock lock(mutex_);
  ++builds_[device.id];
  cv_.wait(lock, [&] { return !hang_builds; });
  if (build_error) return fail(*build_error);
  auto stream = std::make_shared<Stream>(Stream{device.id, config, std::move(on_data),
                                                std::move(on_error)});
  streams_.push_back(stream);
  ++built_[device.id];
  return std::unique_ptr<platform::AudioStream>(std::make_unique<FakeStreamHandle>(stream, start_error));
}

namespace {

class FakeWatch final : public platform::DeviceWatch {
 public:
  bool alive() const override { return true; }
};

}  // namespace

Result<std::unique_ptr<platform::DeviceWatch>> FakeAudioHost::watch_devices(platform::DevicesChanged changed) {
  std::lock_guard lock(mutex_);
  if (!watchable) return std::unique_ptr<platform::DeviceWatch>();
  ++watches_;
  changed_ = std::make_shared<platform::DevicesChanged>(std::move(changed));
  return std::unique_ptr<platform::DeviceWatch>(std::make_unique<FakeWatch>());
}

void FakeAudioHost::announce() {
  platform::DevicesChanged changed;
  {
    std::lock_guard lock(mutex_);
    if (changed_) changed = *changed_;
  }
  if (changed) changed();
}

std::vector<std::shared_ptr<FakeAudioHost::Stream>> FakeAudioHost::open_streams(
    const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Stream>> out;
  for (const auto& weak : streams_) {
    if (auto s = weak.lock(); s && s->device_id == device_id) out.push_back(s);
  }
  return out;
}

}  // namespace quorvel::test
