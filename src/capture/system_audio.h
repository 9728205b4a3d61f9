#pragma once
// The system audio: what the default output device plays, captured as a loopback stream that a
// keeper thread of its own opens, holds and closes, and its chain: downmix, resampling to 16 kHz,
// loudness normalisation (no filter and no noise suppression).

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "capture/chunk_outlet.h"
#include "capture/loudness_normalizer.h"
#include "capture/mic_capture.h"
#include "capture/resampler.h"
#include "platform/audio_host.h"

namespace quorvel::capture {

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  // Starts capturing into `outlet`, stopping a stream that runs first.
  virtual Result<void> start(ChunkOutlet outlet) = 0;
  // Stops a running stream; does nothing when idle.
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // Why the running stream stopped delivering, once its device layer has said so.
  virtual std::optional<Error> failure() const = 0;
};

// Used by the data callback only, so it needs no lock.
class SystemChain {
 public:
  SystemChain(ChunkOutlet outlet, unsigned channels, std::uint32_t device_rate);
  void process(std::span<const float> interleaved);

 private:
  ChunkOutlet outlet_;
  unsigned channels_;
  Resampler resampler_;
  LoudnessNormalizer normaliser_;
};

// Opens and starts a capture stream of what the default output device plays.
Result<OpenStream> open_loopback_stream(platform::AudioHost& host, ChunkOutlet outlet);

// The loopback source. `start` waits for the keeper thread's report at most `open_timeout`: a
// sound server that hangs makes the start fail instead of stalling the device opener, and the
// late keeper closes whatever it then opens; the source joins it when it is destroyed.
class LoopbackSource final : public SystemAudioSource {
 public:
  LoopbackSource(std::shared_ptr<platform::AudioHost> host, std::chrono::milliseconds open_timeout);
  ~LoopbackSource() override;

  Result<void> start(ChunkOutlet outlet) override;
  void stop() override;
  bool running() const override { return keeper_.joinable(); }
  std::optional<Error> failure() const override;

  struct KeeperLink;

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::chrono::milliseconds open_timeout_;
  std::shared_ptr<KeeperLink> link_;
  std::thread keeper_;
  // Keepers whose open did not answer in time: each ends once its open returns.
  std::vector<std::thread> late_keepers_;
};

}  // namespace quorvel::capture
