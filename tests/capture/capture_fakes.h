#pragma once
// Stand-ins for the device layer, the calendar engine and the page, for the capture tests.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_plan.h"
#include "common/event_sink.h"
#include "platform/audio_host.h"
#include "support/recording_sink.h"

namespace quorvel::test {

// A device layer whose devices, configurations and failures a test sets, and whose streams the
// test feeds by hand.
class FakeAudioHost final : public platform::AudioHost {
 public:
  struct Stream;

  std::vector<platform::AudioDevice> inputs;
  std::optional<platform::AudioDevice> default_input;
  std::optional<platform::AudioDevice> default_output;
  std::map<std::string, platform::StreamConfig> configs;  // by device id
  std::optional<Error> enumerate_error;
  std::optional<Error> build_error;
  std::optional<Error> start_error;
  // While set, building a stream waits until it is cleared (a hung sound server).
  bool hang_builds = false;

  static platform::AudioDevice input(std::string id, std::optional<std::string> name) {
    return {platform::DeviceKind::Input, std::move(id), std::move(name)};
  }
  static platform::AudioDevice output(std::string id) {
    return {platform::DeviceKind::Output, id, id};
  }

  // A microphone "mic" and an output "speakers", both 48 kHz; the mic in `mic_format`.
  static std::shared_ptr<FakeAudioHost> standard(
      platform::SampleFormat mic_format = platform::SampleFormat::F32) {
    auto host = std::make_shared<FakeAudioHost>();
    host->inputs = {input("mic", "Mic")};
    host->default_input = host->inputs[0];
    host->default_output = output("speakers");
    host->configs["mic"] = {48000, 1, mic_format};
    host->configs["speakers"] = {48000, 2, platform::SampleFormat::F32};
    return host;
  }

  Result<std::vector<platform::AudioDevice>> input_devices() override {
    std::lock_guard lock(mutex_);
    if (enumerate_error) return fail(*enumerate_error);
    return inputs;
  }
  Result<std::optional<platform::AudioDevice>> default_input_device() override {
    std::lock_guard lock(mutex_);
    if (enumerate_error) return fail(*enumerate_error);
    return default_input;
  }
  Result<std::optional<platform::AudioDevice>> default_output_device() override {
    std::lock_guard lock(mutex_);
    return default_output;
  }
  Result<platform::StreamConfig> default_input_config(const platform::AudioDevice& d) override {
    return config(d);
  }
  Result<platform::StreamConfig> default_output_config(const platform::AudioDevice& d) override {
    return config(d);
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config,
      platform::DataCallback on_data, platform::ErrorCallback on_error) override;

  // With `watchable`, a watch that announce() tells of a device that appeared.
  bool watchable = false;
  Result<std::unique_ptr<platform::DeviceWatch>> watch_devices(platform::DevicesChanged changed) override;
  void announce();
  int watches() const {
    std::lock_guard lock(mutex_);
    return watches_;
  }

  // The streams built so far and still open, by device id.
  std::vector<std::shared_ptr<Stream>> open_streams(const std::string& device_id) const;
  int builds(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = builds_.find(device_id);
    return it == builds_.end() ? 0 : it->second;
  }
  // Streams built to the end, open or closed since.
  int built(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = built_.find(device_id);
    return it == built_.end() ? 0 : it->second;
  }
  void set(const std::function<void(FakeAudioHost&)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    cv_.notify_all();
  }

 private:
  Result<platform::StreamConfig> config(const platform::AudioDevice& d) {
    std::lock_guard lock(mutex_);
    auto it = configs.find(d.id);
    if (it == configs.end()) return failf("no configuration for {}", d.id);
    return it->second;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> builds_;
  std::map<std::string, int> built_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::shared_ptr<platform::DevicesChanged> changed_;
  int watches_ = 0;
};

struct FakeAudioHost::Stream {
  std::string device_id;
  platform::StreamConfig config;
  platform::DataCallback on_data;
  platform::ErrorCallback on_error;
  bool started = false;

  // Delivers one buffer of interleaved samples, in the stream's format.
  template <typename T>
  void feed(const std::vector<T>& samples) {
    on_data(platform::AudioData{samples.data(), samples.size(), config.format});
  }
  void fail(const std::string& text) { on_error(Error(text)); }
};

// A calendar engine whose answers a test sets.
class FakeCalendar final : public capture::CaptureCalendar {
 public:
  capture::PlanState plan = capture::Unplanned{false, capture::FallbackReason::NoCalendar};
  std::optional<std::vector<capture::CalendarEventView>> events;
  std::optional<capture::CalendarEventView> next;
  std::vector<std::string> last_skipped;

  capture::PlanState windows_for_capture(const DateTime&,
                                         const std::vector<std::string>& skipped) override {
    std::lock_guard lock(mutex);
    last_skipped = skipped;
    return plan;
  }
  std::optional<std::vector<capture::CalendarEventView>> events_for_day(
      const std::vector<CalendarAccount>&, std::chrono::year_month_day, const DateTime&) override {
    std::lock_guard lock(mutex);
    return events;
  }
  std::optional<capture::CalendarEventView> next_event(const DateTime&) override {
    std::lock_guard lock(mutex);
    return next;
  }
  std::mutex mutex;
};

}  // namespace quorvel::test
