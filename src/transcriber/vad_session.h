#pragma once
// The voice-activity session: a speech probability for every 30 ms frame, a small speech state
// machine over those probabilities, and the audio of each finished speech with its pads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/time_text.h"

namespace quorvel {

struct VadConfig {
  std::chrono::milliseconds pre_speech_pad{300};
  std::chrono::milliseconds post_speech_pad{400};
  std::chrono::milliseconds min_silence{1500};
  std::chrono::milliseconds min_speech{250};
  std::uint64_t sample_rate = 16000;
  float positive_threshold = 0.5f;
  float negative_threshold = 0.35f;
  // While no speech candidate is open, frames whose every sample stays below this magnitude
  // (-60 dBFS) wait instead of going through the model; 0 runs every frame at once. The model
  // hears them, in order, as soon as a louder frame comes, so it judges every frame exactly as it
  // would have. Of a longer quiet stretch than `gate_hold` only the end is heard (the rest counts
  // as silence): by then the recurrent state has followed the quiet for that long.
  float silence_gate = 0.001f;
  std::chrono::milliseconds gate_hold{120'000};
};

struct VadEvent {
  enum class Kind { SpeechStart, SpeechEnd };
  Kind kind = Kind::SpeechStart;
  std::uint64_t start_ms = 0;   // session position of the speech's first sample, pre-speech pad included
  std::uint64_t end_ms = 0;     // SpeechEnd: position just after the post-speech pad
  std::vector<float> samples;   // SpeechEnd: the padded speech
};

// The speech probability of one frame. It keeps whatever state the model carries from frame to
// frame, so frames must come in order.
class FrameClassifier {
 public:
  virtual ~FrameClassifier() = default;
  virtual Result<float> infer(std::span<const float> frame) = 0;
};

// The Silero voice activity model carried in the program, on the CPU with one thread.
Result<std::unique_ptr<FrameClassifier>> new_silero_classifier(std::uint64_t sample_rate);

class VadSession {
 public:
  // "Unsupported sample rate, use 8000 or 16000!" for any other rate.
  static Result<VadSession> create(VadConfig config, std::unique_ptr<FrameClassifier> classifier);

  // Appends samples and runs every whole frame now available; the rest waits for the next call.
  // An inference failure ends the call with that error: the call's events are lost, the frames
  // already run stay counted.
  Result<std::vector<VadEvent>> process(std::span<const float> samples);

  // A candidate exists and has been confirmed.
  bool is_speech() const { return speech_duration_.has_value() && start_confirmed_; }
  // Session time of the next sample to arrive.
  Nanos audio_duration() const;
  // The confirmed speech so far (unprocessed remainder included), else the last finished speech.
  std::vector<float> current_speech() const;
  std::size_t current_speech_len() const;
  // Retained audio from `start_ms` up to `end_ms` (or the end of the buffer).
  Result<std::vector<float>> speech_slice(std::uint64_t start_ms, std::optional<std::uint64_t> end_ms) const;

  // Samples held in memory (for the bound on long silence).
  std::size_t buffered_samples() const { return session_audio_.size(); }
  // Quiet frames the model never heard (beyond the hold), and frames waiting for a louder one.
  std::uint64_t gated_frames() const { return gated_frames_; }
  std::uint64_t held_frames() const;

 private:
  VadSession(VadConfig config, std::unique_ptr<FrameClassifier> classifier);
  std::uint64_t frame_samples() const { return config_.sample_rate * 30 / 1000; }
  std::uint64_t samples_per_ms() const { return config_.sample_rate / 1000; }
  Nanos samples_to_time(std::uint64_t samples) const;
  std::optional<VadEvent> step(float p, Nanos frame_time, Nanos silence);
  Result<VadEvent> finish_speech();
  void discard_front(std::uint64_t count);
  void trim_idle_audio();
  bool below_gate(std::span<const float> frame) const;
  // True when every whole frame not yet run may wait for a louder one; passes over what lies
  // beyond the hold.
  bool hold_quiet_frames();

  VadConfig config_;
  std::unique_ptr<FrameClassifier> classifier_;
  std::optional<std::uint64_t> speech_start_ms_;
  std::vector<float> session_audio_;
  std::vector<float> last_speech_;
  std::optional<Nanos> speech_duration_;
  std::uint64_t candidate_start_ms_ = 0;
  bool start_confirmed_ = false;
  std::uint64_t processed_samples_ = 0;
  std::uint64_t discarded_samples_ = 0;
  std::uint64_t silent_samples_ = 0;
  std::uint64_t gated_frames_ = 0;
  // Waiting frames (from `processed_samples_`) known to be below the gate.
  std::uint64_t quiet_held_ = 0;
};

// A session over the embedded Silero model with the program's settings.
Result<VadSession> new_vad_session(const VadConfig& config);

}  // namespace quorvel
