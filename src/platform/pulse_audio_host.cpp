#include "platform/pulse_audio_host.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace quorvel::platform {
namespace {

constexpr const char* kClientName = "Quorvel";

std::string pa_error_text(int code) { return pa_strerror(code); }

// A threaded main loop with a connected context. Every member function except the constructor
// and destructor expects the caller to hold the loop's lock (Lock below).
class PulseConnection {
 public:
  // Connects within `timeout`.
  static Result<std::unique_ptr<PulseConnection>> connect(std::chrono::milliseconds timeout);
  ~PulseConnection();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::string last_error() const { return pa_error_text(pa_context_errno(context_)); }

  // Waits for `done` until the time limit passes; false on time-out.
  bool wait(const std::function<bool()>& done);
  // Runs an operation to its end; fails when it does not end in time.
  Result<void> finish(pa_operation* op);
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::milliseconds timeout_{0};
};

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

Error timeout_error(std::chrono::milliseconds timeout) {
  return Error(fmt::format("the sound server did not answer within {} ms", timeout.count()));
}

void on_context_state(pa_context*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(std::chrono::milliseconds timeout) {
  std::unique_ptr<PulseConnection> conn(new PulseConnection());
  conn->timeout_ = timeout;
  conn->loop_ = pa_threaded_mainloop_new();
  if (conn->loop_ == nullptr) return fail("cannot create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(conn->loop_, "pulse-audio");
  conn->context_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), kClientName);
  if (conn->context_ == nullptr) return fail("cannot create the PulseAudio context");
  pa_context_set_state_callback(conn->context_, on_context_state, conn.get());
  if (pa_threaded_mainloop_start(conn->loop_) < 0) return fail("cannot start the PulseAudio thread");

  Lock lock(conn->loop_);
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(Error(conn->last_error()).context("cannot connect to the sound server"));
  }
  bool in_time = conn->wait([&] {
    auto state = pa_context_get_state(conn->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!in_time) {
    return fail(timeout_error(timeout));
  }
  if (pa_context_get_state(conn->context_) != PA_CONTEXT_READY) {
    return fail(Error(conn->last_error()).context("cannot connect to the sound server"));
  }
  return conn;
}

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      Lock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

struct TimerFlag {
  PulseConnection* conn;
  bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* flag = static_cast<TimerFlag*>(userdata);
  flag->fired = true;
  flag->conn->signal();
}

bool PulseConnection::wait(const std::function<bool()>& done) {
  if (done()) return true;
  TimerFlag flag{this};
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC,
      on_timer, &flag);
  while (!done() && !flag.fired) pa_threaded_mainloop_wait(loop_);
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

Result<void> PulseConnection::finish(pa_operation* op) {
  if (op == nullptr) return fail(last_error());
  bool in_time = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!in_time) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!in_time) return fail(timeout_error(timeout_));
  return {};
}

// --- server queries ----------------------------------------------------------------------------

struct SourceInfo {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct SinkInfo {
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

template <typename T>
struct Query {
  PulseConnection* conn;
  T value{};
  bool failed = false;
};

Result<ServerDefaults> server_defaults(PulseConnection& conn) {
  Query<ServerDefaults> q{&conn};
  auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query<ServerDefaults>*>(userdata);
    if (info != nullptr) {
      q->value.source = info->default_source_name ? info->default_source_name : "";
      q->value.sink = info->default_sink_name ? info->default_sink_name : "";
    }
    q->conn->signal();
  };
  TRY_VOID(conn.finish(pa_context_get_server_info(conn.context(), cb, &q)));
  return q.value;
}

Result<std::vector<SourceInfo>> list_sources(PulseConnection& conn) {
  Query<std::vector<SourceInfo>> q{&conn};
  auto cb = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query<std::vector<SourceInfo>>*>(userdata);
    if (eol < 0) q->failed = true;
    if (eol == 0 && info != nullptr) {
      q->value.push_back(SourceInfo{info->name ? info->name : "",
                                    info->description ? info->description : "",
                                    info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec});
    }
    if (eol != 0) q->conn->signal();
  };
  TRY_VOID(conn.finish(pa_context_get_source_info_list(conn.context(), cb, &q)));
  if (q.failed) return fail(conn.last_error());
  return q.value;
}

Result<std::optional<SinkInfo>> find_sink(PulseConnection& conn, const std::string& name) {
  Query<std::optional<SinkInfo>> q{&conn};
  auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query<std::optional<SinkInfo>>*>(userdata);
    if (eol == 0 && info != nullptr) {
      q->value = SinkInfo{info->name ? info->name : "",
                          info->monitor_source_name ? info->monitor_source_name : "",
                          info->sample_spec};
    }
    if (eol != 0) q->conn->signal();
  };
  // An unknown name ends the listing with an error, which here just means "no such sink".
  TRY_VOID(conn.finish(pa_context_get_sink_info_by_name(conn.context(), name.c_str(), cb, &q)));
  return q.value;
}

// The format the stream asks for: the device's own when the capture chains read it, otherwise
// 32-bit float, into which the server converts whatever the hardware delivers.
StreamConfig config_from_spec(const pa_sample_spec& spec) {
  SampleFormat format = SampleFormat::F32;
  if (spec.format == PA_SAMPLE_S16NE) format = SampleFormat::I16;
  return StreamConfig{spec.rate, spec.channels, format};
}

Result<pa_sample_format_t> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return failf("PulseAudio cannot deliver {} samples", sample_format_name(format));
  }
}

// --- capture stream ----------------------------------------------------------------------------

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> conn, SampleFormat format, DataCallback on_data,
              ErrorCallback on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    {
      Lock lock(conn_->loop());
      closing_ = true;
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
    }
    conn_.reset();
  }

  // Connects the record stream, corked, to `source`.
  Result<void> connect(const std::string& source, const pa_sample_spec& spec, bool monitor) {
    Lock lock(conn_->loop());
    stream_ = pa_stream_new(conn_->context(), monitor ? "Quorvel system audio" : "Quorvel microphone",
                            &spec, nullptr);
    if (stream_ == nullptr) return fail(conn_->last_error());
    pa_stream_set_state_callback(stream_, on_stream_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_context_set_state_callback(conn_->context(), on_context_state_change, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The server's default fragment is seconds long.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kCaptureBuffer.count()) * PA_USEC_PER_MSEC, &spec));
    // A stream stays on its device: when that device goes away the stream fails, and capture
    // reopens whatever is then the right device instead of being moved somewhere unexpected.
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED;
    if (monitor) flags |= PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
    if (pa_stream_connect_record(stream_, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(flags)) < 0) {
      return fail(conn_->last_error());
    }
    bool in_time = conn_->wait([&] {
      auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!in_time) return fail(timeout_error(conn_->timeout()));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(conn_->last_error());
    connected_ = true;
    return {};
  }

  Result<void> start() override {
    Lock lock(conn_->loop());
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return fail(conn_->last_error());
    auto done = [](pa_stream*, int, void* userdata) {
      static_cast<PulseStream*>(userdata)->conn_->signal();
    };
    return conn_->finish(pa_stream_cork(stream_, 0, done, this));
  }

 private:
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const std::size_t bytes_per_sample = sample_bytes(self->format_);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report(Error(self->conn_->last_error()));
        return;
      }
      if (bytes == 0) return;
      // A hole (data lost by the server) has no samples to hand over.
      if (data != nullptr) {
        self->on_data_(AudioData{data, bytes / bytes_per_sample, self->format_});
      }
      pa_stream_drop(s);
    }
  }

  static void on_stream_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED) self->report(Error(self->conn_->last_error()));
    if (state == PA_STREAM_TERMINATED) self->report(Error("the sound server ended the stream"));
    self->conn_->signal();
  }

  static void on_context_state_change(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->report(Error(self->conn_->last_error()).context("lost the sound server"));
    }
    self->conn_->signal();
  }

  // Runs on the loop's thread; a stream reports its failure once.
  void report(const Error& error) {
    if (closing_ || reported_ || !connected_) return;  // connect() reports its own failure
    reported_ = true;
    on_error_(error);
  }

  std::unique_ptr<PulseConnection> conn_;
  SampleFormat format_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool closing_ = false;
  bool connected_ = false;
  bool reported_ = false;
};

// --- device watch ------------------------------------------------------------------------------

// A connection subscribed to the server's source, sink and server events.
class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::unique_ptr<PulseConnection> conn, DevicesChanged changed)
      : conn_(std::move(conn)), changed_(std::move(changed)) {}

  ~PulseDeviceWatch() override {
    {
      Lock lock(conn_->loop());
      pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
      pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
    }
    conn_.reset();
  }

  Result<void> subscribe() {
    Lock lock(conn_->loop());
    pa_context_set_state_callback(conn_->context(), on_state, this);
    pa_context_set_subscribe_callback(conn_->context(), on_event, this);
    auto done = [](pa_context*, int, void* userdata) {
      static_cast<PulseDeviceWatch*>(userdata)->conn_->signal();
    };
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    return conn_->finish(pa_context_subscribe(conn_->context(), mask, done, this));
  }

  bool alive() const override { return alive_.load(); }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* userdata) {
    auto* self = static_cast<PulseDeviceWatch*>(userdata);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A new source or sink, or new defaults. Changes of a device's state or volume come many times
    // a second while streams open and close, and say nothing about a device coming back.
    const bool appeared = (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
                          type == PA_SUBSCRIPTION_EVENT_NEW;
    if (appeared || facility == PA_SUBSCRIPTION_EVENT_SERVER) self->changed_();
  }

  static void on_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseDeviceWatch*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->alive_.store(false);
    self->conn_->signal();
  }

  std::unique_ptr<PulseConnection> conn_;
  DevicesChanged changed_;
  std::atomic<bool> alive_{true};
};

// --- host --------------------------------------------------------------------------------------

class PulseAudioHost final : public AudioHost {
 public:
  Result<std::vector<AudioDevice>> input_devices() override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    Lock lock(conn->loop());
    TRY(auto sources, list_sources(*conn));
    std::vector<AudioDevice> out;
    for (const auto& source : sources) {
      if (!source.monitor) out.push_back(input_device(source));
    }
    return out;
  }

  Result<std::optional<AudioDevice>> default_input_device() override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    Lock lock(conn->loop());
    TRY(auto defaults, server_defaults(*conn));
    TRY(auto sources, list_sources(*conn));
    for (const auto& source : sources) {
      // A server without a microphone makes a monitor its default source; recording that as the
      // microphone would capture the system audio twice.
      if (source.name == defaults.source && !source.monitor) {
        return std::optional<AudioDevice>(input_device(source));
      }
    }
    return std::optional<AudioDevice>();
  }

  Result<std::optional<AudioDevice>> default_output_device() override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    Lock lock(conn->loop());
    TRY(auto defaults, server_defaults(*conn));
    if (defaults.sink.empty()) return std::optional<AudioDevice>();
    TRY(auto sink, find_sink(*conn, defaults.sink));
    if (!sink) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(AudioDevice{DeviceKind::Output, sink->name, sink->name});
  }

  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    Lock lock(conn->loop());
    TRY(auto sources, list_sources(*conn));
    for (const auto& source : sources) {
      if (source.name == device.id) return config_from_spec(source.spec);
    }
    return failf("the input device {} is gone", device.name.value_or(device.id));
  }

  Result<StreamConfig> default_output_config(const AudioDevice& device) override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    Lock lock(conn->loop());
    TRY(auto sink, find_sink(*conn, device.id));
    if (!sink) return failf("the output device {} is gone", device.name.value_or(device.id));
    return config_from_spec(sink->spec);
  }

  Result<std::unique_ptr<DeviceWatch>> watch_devices(DevicesChanged changed) override {
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    auto watch = std::make_unique<PulseDeviceWatch>(std::move(conn), std::move(changed));
    TRY_VOID(watch->subscribe());
    return std::unique_ptr<DeviceWatch>(std::move(watch));
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override {
    TRY(pa_sample_format_t format, pa_format(config.format));
    pa_sample_spec spec{format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      return failf("PulseAudio cannot record {} Hz with {} channel(s)", config.sample_rate,
                   config.channels);
    }
    TRY(auto conn, PulseConnection::connect(audio_open_timeout()));
    std::string source = device.id;
    if (device.kind == DeviceKind::Output) {
      Lock lock(conn->loop());
      TRY(auto sink, find_sink(*conn, device.id));
      if (!sink) return failf("the output device {} is gone", device.name.value_or(device.id));
      source = sink->monitor_source;
    }
    auto stream = std::make_unique<PulseStream>(std::move(conn), config.format, std::move(on_data),
                                                std::move(on_error));
    TRY_VOID(stream->connect(source, spec, device.kind == DeviceKind::Output));
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  static AudioDevice input_device(const SourceInfo& source) {
    return AudioDevice{DeviceKind::Input, source.name,
                       source.description.empty() ? source.name : source.description};
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace quorvel::platform
