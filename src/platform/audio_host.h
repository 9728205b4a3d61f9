#pragma once
// The audio device layer: capture devices, their default stream configurations and capture
// streams whose data arrives on the layer's own thread. Output devices are captured as a loopback
// of what they play. On Linux the layer is PulseAudio (which PipeWire also serves); a WAV-file
// device stands in for both sides when a QUORVEL_AUDIO_*_FILE variable names a file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" ... "F64".
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

enum class DeviceKind { Input, Output };

struct AudioDevice {
  DeviceKind kind = DeviceKind::Input;
  // The layer's own handle for the device.
  std::string id;
  // The name shown to the user and stored in settings; absent when the layer cannot read it.
  std::optional<std::string> name;
};

// One device buffer: `sample_count` interleaved samples in `format`, valid during the call only.
struct AudioData {
  const void* samples = nullptr;
  std::size_t sample_count = 0;
  SampleFormat format = SampleFormat::F32;
};

using DataCallback = std::function<void(const AudioData&)>;
// Called when the running stream fails (the device went away, the server died).
using ErrorCallback = std::function<void(const Error&)>;

// A built capture stream; destroying it stops and closes it. It must not be destroyed from its
// own callbacks.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Result<void> start() = 0;
};

// Told of devices that appear while it lives; destroying it stops the telling.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // False once the watch can tell nothing more (its connection to the sound server is gone).
  virtual bool alive() const = 0;
};

// Called on the watch's own thread; it must return quickly.
using DevicesChanged = std::function<void()>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices that can capture, in the layer's order; loopback sources of outputs are not listed.
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  // Nothing when the system has no such device.
  virtual Result<std::optional<AudioDevice>> default_input_device() = 0;
  virtual Result<std::optional<AudioDevice>> default_output_device() = 0;
  virtual Result<StreamConfig> default_input_config(const AudioDevice& device) = 0;
  virtual Result<StreamConfig> default_output_config(const AudioDevice& device) = 0;
  // A capture stream in `config`: the audio of an input device, or what an output device plays.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                  const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
  // Calls `changed` whenever a capture device or an output appears, or the defaults change, so
  // that what waits for a device can try again at once. Nothing when the layer cannot tell: then
  // only trying again now and then finds a device that came back.
  virtual Result<std::unique_ptr<DeviceWatch>> watch_devices(DevicesChanged changed) {
    (void)changed;
    return std::unique_ptr<DeviceWatch>();
  }
};

// How much audio a capture stream hands over at a time. Transcription needs no lower latency, and
// every buffer wakes the stream's thread, the mixer and voice activity detection once: at 10 ms
// those wake-ups were most of what listening to silence cost.
inline constexpr std::chrono::milliseconds kCaptureBuffer{100};

// How long connecting to the sound server or opening a stream may take
// (QUORVEL_AUDIO_OPEN_TIMEOUT_MS, default 5000).
std::chrono::milliseconds audio_open_timeout();

// The layer for this process: the WAV-file device when QUORVEL_AUDIO_MIC_FILE or
// QUORVEL_AUDIO_SYSTEM_FILE is set, else PulseAudio.
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace quorvel::platform
