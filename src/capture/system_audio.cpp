#include "capture/system_audio.h"

#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include "capture/sample_convert.h"

namespace quorvel::capture {

SystemChain::SystemChain(ChunkOutlet outlet, unsigned channels, std::uint32_t device_rate)
    : outlet_(std::move(outlet)),
      channels_(channels),
      resampler_(device_rate, kCaptureRate),
      normaliser_(1, kCaptureRate, LoudnessNormalizer::kSystemGate) {}

void SystemChain::process(std::span<const float> interleaved) {
  const std::vector<float> mono = downmix_to_mono(interleaved, channels_);
  const std::vector<float> resampled = resampler_.resample(mono);
  outlet_.send(normaliser_.normalize_loudness(resampled));
}

Result<OpenStream> open_loopback_stream(platform::AudioHost& host, ChunkOutlet outlet) {
  TRY(auto device, host.default_output_device());
  if (!device) return fail("no default output device");
  TRY(platform::StreamConfig config, host.default_output_config(*device));
  if (!system_reads(config.format)) {
    return failf("unsupported system audio sample format: {}",
                 platform::sample_format_name(config.format));
  }
  auto chain = std::make_shared<SystemChain>(std::move(outlet), config.channels, config.sample_rate);
  return start_capture_stream(
      host, *device, config, [chain](std::span<const float> samples) { chain->process(samples); },
      "quorvel_lib::audio_capture_win", "system audio");
}

// What the keeper thread and the source share: the open's result, and the stop request.
struct LoopbackSource::KeeperLink {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<void>> result;
  bool exited = false;
  bool stop = false;
  std::shared_ptr<StreamHealth> health;
};

namespace {

void run_loopback_keeper(std::shared_ptr<platform::AudioHost> host, ChunkOutlet outlet,
                         std::shared_ptr<LoopbackSource::KeeperLink> link) {
  pthread_setname_np(pthread_self(), "wasapi-loopback");
  Result<OpenStream> stream = fail("");
  try {
    stream = open_loopback_stream(*host, std::move(outlet));
  } catch (...) {
    std::lock_guard lock(link->mutex);
    link->exited = true;
    link->cv.notify_all();
    return;
  }
  std::unique_lock lock(link->mutex);
  if (!stream) {
    link->result = fail(stream.error());
    link->cv.notify_all();
    return;
  }
  link->health = stream->health;
  link->result = Result<void>();
  link->cv.notify_all();
  // Also ends at once when the source gave up waiting for the open.
  link->cv.wait(lock, [&] { return link->stop; });
  lock.unlock();
  stream->stream.reset();
}

}  // namespace

LoopbackSource::LoopbackSource(std::shared_ptr<platform::AudioHost> host,
                               std::chrono::milliseconds open_timeout)
    : host_(std::move(host)), open_timeout_(open_timeout) {}

LoopbackSource::~LoopbackSource() {
  stop();
  for (auto& keeper : late_keepers_) keeper.join();
}

Result<void> LoopbackSource::start(ChunkOutlet outlet) {
  stop();
  auto link = std::make_shared<KeeperLink>();
  std::thread keeper;
  try {
    keeper = std::thread(run_loopback_keeper, host_, std::move(outlet), link);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  std::unique_lock lock(link->mutex);
  const bool answered = link->cv.wait_for(lock, open_timeout_,
                                          [&] { return link->result.has_value() || link->exited; });
  if (!answered) {
    link->stop = true;
    lock.unlock();
    late_keepers_.push_back(std::move(keeper));
    return failf("the system audio did not open within {} ms", open_timeout_.count());
  }
  if (link->exited) {
    lock.unlock();
    keeper.join();
    return fail("wasapi loopback thread exited before opening");
  }
  if (!*link->result) {
    Error error = link->result->error();
    lock.unlock();
    keeper.join();
    return fail(std::move(error));
  }
  lock.unlock();
  link_ = std::move(link);
  keeper_ = std::move(keeper);
  return {};
}

void LoopbackSource::stop() {
  if (!keeper_.joinable()) return;
  {
    std::lock_guard lock(link_->mutex);
    link_->stop = true;
  }
  link_->cv.notify_all();
  keeper_.join();
  link_.reset();
}

std::optional<Error> LoopbackSource::failure() const {
  if (!link_) return std::nullopt;
  std::lock_guard lock(link_->mutex);
  return link_->health ? link_->health->failure() : std::nullopt;
}

}  // namespace quorvel::capture
