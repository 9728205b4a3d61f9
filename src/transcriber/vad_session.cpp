#include "transcriber/vad_session.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <onnxruntime_cxx_api.h>

#include "common/log.h"
#include "transcriber/embedded_models.h"
#include "transcriber/onnx_env.h"

namespace quorvel {

namespace {

constexpr const char* kVadSessionLog = "quorvel_lib::transcriber::vad";
// A 30 ms frame is too small to share out: a pool of several threads cost more to wake than it
// saved, on every frame.
constexpr int kVadThreads = 1;
constexpr std::size_t kVadStateSize = 2 * 1 * 64;

class SileroClassifier final : public FrameClassifier {
 public:
  SileroClassifier(Ort::Session session, std::int64_t sample_rate)
      : session_(std::move(session)), sample_rate_(sample_rate) {}

  Result<float> infer(std::span<const float> frame) override {
    static constexpr std::array<const char*, 4> kInputs{"input", "sr", "h", "c"};
    static constexpr std::array<const char*, 3> kOutputs{"output", "hn", "cn"};
    const std::array<std::int64_t, 2> frame_shape{1, static_cast<std::int64_t>(frame.size())};
    const std::array<std::int64_t, 1> rate_shape{1};
    const std::array<std::int64_t, 3> state_shape{2, 1, 64};
    try {
      std::array<Ort::Value, 4> inputs{
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), const_cast<float*>(frame.data()), frame.size(),
                                          frame_shape.data(), frame_shape.size()),
          Ort::Value::CreateTensor<std::int64_t>(onnx_cpu_memory(), &sample_rate_, 1, rate_shape.data(), 1),
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), h_.data(), h_.size(), state_shape.data(), 3),
          Ort::Value::CreateTensor<float>(onnx_cpu_memory(), c_.data(), c_.size(), state_shape.data(), 3)};
      auto outputs = session_.Run(Ort::RunOptions{nullptr}, kInputs.data(), inputs.data(), inputs.size(),
                                  kOutputs.data(), kOutputs.size());
      if (outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() == 0) {
        return fail("voice activity model returned no probability");
      }
      float p = outputs[0].GetTensorData<float>()[0];
      TRY_VOID(take_state(outputs[1], h_, "h"));
      TRY_VOID(take_state(outputs[2], c_, "c"));
      return p;
    } catch (const Ort::Exception& e) {
      return fail(e.what());
    }
  }

 private:
  static Result<void> take_state(const Ort::Value& value, std::array<float, kVadStateSize>& state, const char* name) {
    if (value.GetTensorTypeAndShapeInfo().GetElementCount() != kVadStateSize) {
      return failf("Shape mismatch for {}_tensor", name);
    }
    const float* data = value.GetTensorData<float>();
    std::copy(data, data + kVadStateSize, state.begin());
    return {};
  }

  Ort::Session session_;
  std::int64_t sample_rate_;
  std::array<float, kVadStateSize> h_{};
  std::array<float, kVadStateSize> c_{};
};

std::uint64_t truncated_ms(Nanos t) { return static_cast<std::uint64_t>(t.count() / 1'000'000); }

Result<void> check_sample_rate(const VadConfig& config) {
  if (config.sample_rate != 8000 && config.sample_rate != 16000) {
    return fail("Unsupported sample rate, use 8000 or 16000!");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<FrameClassifier>> new_silero_classifier(std::uint64_t sample_rate) {
  auto model = silero_vad_model();
  try {
    Ort::Session session(onnx_env(), model.data(), model.size(), cpu_session_options(kVadThreads, false));
    return std::make_unique<SileroClassifier>(std::move(session), static_cast<std::int64_t>(sample_rate));
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  }
}

VadSession::VadSession(VadConfig config, std::unique_ptr<FrameClassifier> classifier)
    : config_(config), classifier_(std::move(classifier)) {}

Result<VadSession> VadSession::create(VadConfig config, std::unique_ptr<FrameClassifier> classifier) {
  TRY_VOID(check_sample_rate(config));
  return VadSession(config, std::move(classifier));
}

Result<VadSession> new_vad_session(const VadConfig& config) {
  // Checked before the model's session is built, which is the costly part.
  TRY_VOID(check_sample_rate(config));
  TRY(auto classifier, new_silero_classifier(config.sample_rate));
  return VadSession::create(config, std::move(classifier));
}

Nanos VadSession::samples_to_time(std::uint64_t samples) const {
  return Nanos(static_cast<std::int64_t>(samples * 1'000'000'000ull / config_.sample_rate));
}

Nanos VadSession::audio_duration() const { return samples_to_time(discarded_samples_ + session_audio_.size()); }

std::vector<float> VadSession::current_speech() const {
  if (!speech_start_ms_) return last_speech_;
  std::uint64_t from = *speech_start_ms_ * samples_per_ms() - discarded_samples_;
  return {session_audio_.begin() + static_cast<std::ptrdiff_t>(from), session_audio_.end()};
}

std::size_t VadSession::current_speech_len() const {
  if (!speech_start_ms_) return last_speech_.size();
  return session_audio_.size() - (*speech_start_ms_ * samples_per_ms() - discarded_samples_);
}

Result<std::vector<float>> VadSession::speech_slice(std::uint64_t start_ms, std::optional<std::uint64_t> end_ms) const {
  std::uint64_t start = start_ms * samples_per_ms();
  std::uint64_t end = end_ms ? *end_ms * samples_per_ms() : discarded_samples_ + session_audio_.size();
  if (start < discarded_samples_ || end > discarded_samples_ + session_audio_.size() || start > end) {
    // Without an end, only the start can be out of range.
    return failf("Duration {}ms is outside of session audio range",
                 start < discarded_samples_ || !end_ms ? start_ms : *end_ms);
  }
  return std::vector<float>(session_audio_.begin() + static_cast<std::ptrdiff_t>(start - discarded_samples_),
                            session_audio_.begin() + static_cast<std::ptrdiff_t>(end - discarded_samples_));
}

void VadSession::discard_front(std::uint64_t count) {
  count = std::min<std::uint64_t>(count, session_audio_.size());
  session_audio_.erase(session_audio_.begin(), session_audio_.begin() + static_cast<std::ptrdiff_t>(count));
  discarded_samples_ += count;
}

// Without a candidate only the pre-speech pad before the next frame can still become part of a
// speech, so anything older goes; long silence would otherwise keep every sample it ever heard.
void VadSession::trim_idle_audio() {
  if (speech_duration_) return;
  std::uint64_t pad = static_cast<std::uint64_t>(config_.pre_speech_pad.count()) * samples_per_ms();
  if (processed_samples_ <= pad) return;
  // Candidates start on whole milliseconds; keep the millisecond that holds the oldest useful sample.
  std::uint64_t keep_from = (processed_samples_ - pad) / samples_per_ms() * samples_per_ms();
  if (keep_from > discarded_samples_) discard_front(keep_from - discarded_samples_);
}

bool VadSession::below_gate(std::span<const float> frame) const {
  for (float s : frame) {
    // A NaN is not below anything: the model gets to judge it.
    if (!(std::fabs(s) < config_.silence_gate)) return false;
  }
  return true;
}

std::uint64_t VadSession::held_frames() const {
  return (discarded_samples_ + session_audio_.size() - processed_samples_) / frame_samples();
}

// Quiet frames while nothing is open wait: nothing the model could say about them is needed until a
// louder frame comes, and idle listening is mostly such frames. Beyond the hold the oldest are
// passed over as silence, so that hours of quiet neither pile up nor all run at once. Which frames
// are passed over depends on the audio alone, not on how it was cut into chunks.
bool VadSession::hold_quiet_frames() {
  if (speech_duration_ || config_.silence_gate <= 0.0f) return false;
  const std::uint64_t frame = frame_samples();
  const std::uint64_t available = held_frames();
  // Frames already found quiet by an earlier call are not looked at again.
  for (; quiet_held_ < available; ++quiet_held_) {
    const auto first =
        session_audio_.begin() + static_cast<std::ptrdiff_t>(processed_samples_ + quiet_held_ * frame - discarded_samples_);
    if (!below_gate(std::span<const float>(&*first, frame))) break;
  }
  const std::uint64_t hold = static_cast<std::uint64_t>(config_.gate_hold.count()) * samples_per_ms() / frame;
  const bool louder = quiet_held_ < available;
  // Without a louder frame the front is passed over 10 s at a time: dropping it from the buffer
  // moves everything held, which is not worth doing for every chunk.
  const std::uint64_t step = louder ? 0 : 10'000 * samples_per_ms() / frame;
  // Room for all it may hold at once (and the pre-speech pad and a chunk): growing step by step
  // would copy minutes of audio several times and leave the smaller buffers behind in the heap.
  const std::size_t room = (hold + step + 1) * frame + 2'000 * samples_per_ms() +
                           static_cast<std::size_t>(config_.pre_speech_pad.count()) * samples_per_ms();
  if (!louder && session_audio_.capacity() < room) session_audio_.reserve(room);
  if (quiet_held_ > hold + step) {
    const std::uint64_t passed = quiet_held_ - hold;
    gated_frames_ += passed;
    silent_samples_ += passed * frame;
    processed_samples_ += passed * frame;
    quiet_held_ = hold;
  }
  if (!louder) return true;
  quiet_held_ = 0;
  return false;
}

Result<std::vector<VadEvent>> VadSession::process(std::span<const float> samples) {
  session_audio_.insert(session_audio_.end(), samples.begin(), samples.end());
  const std::uint64_t frame = frame_samples();
  const Nanos frame_time = samples_to_time(frame);
  std::vector<VadEvent> events;
  for (std::uint64_t n = hold_quiet_frames() ? 0 : held_frames(); n > 0; --n) {
    auto first = session_audio_.begin() + static_cast<std::ptrdiff_t>(processed_samples_ - discarded_samples_);
    TRY(float p, classifier_->infer(std::span<const float>(&*first, frame)));
    if (p < config_.negative_threshold) {
      silent_samples_ += frame;
    } else {
      silent_samples_ = 0;
    }
    log::log(log::Level::Trace, kVadSessionLog, "performed silero inference (probability {}, frame {}, silent samples {})",
             p, frame, silent_samples_);
    std::optional<VadEvent> event = step(p, frame_time, samples_to_time(silent_samples_));
    if (event && event->kind == VadEvent::Kind::SpeechEnd) {
      TRY(VadEvent finished, finish_speech());
      event = std::move(finished);
    }
    if (event) events.push_back(std::move(*event));
    processed_samples_ += frame;
  }
  trim_idle_audio();
  return events;
}

// One frame of the state machine. A SpeechEnd it returns carries no audio yet: the caller cuts it.
std::optional<VadEvent> VadSession::step(float p, Nanos frame_time, Nanos silence) {
  if (!speech_duration_) {
    if (p > config_.positive_threshold) {
      Nanos at = samples_to_time(processed_samples_);
      Nanos start = at > config_.pre_speech_pad ? at - config_.pre_speech_pad : Nanos(0);
      speech_duration_ = Nanos(0);
      candidate_start_ms_ = truncated_ms(start);
      start_confirmed_ = false;
    }
    return std::nullopt;
  }
  std::optional<VadEvent> event;
  if (!start_confirmed_) {
    *speech_duration_ += frame_time;
    if (*speech_duration_ > config_.min_speech) {
      start_confirmed_ = true;
      speech_start_ms_ = candidate_start_ms_;
      event = VadEvent{VadEvent::Kind::SpeechStart, candidate_start_ms_};
    } else {
      if (p < config_.negative_threshold) speech_duration_.reset();
      return std::nullopt;
    }
  } else {
    *speech_duration_ += frame_time;
  }
  if (p < config_.negative_threshold && silence > config_.min_silence) {
    // A start confirmed in this very frame cannot also end in it (that needs 1.5 s of low frames),
    // so at most one event comes out of a frame.
    return VadEvent{VadEvent::Kind::SpeechEnd};
  }
  return event;
}

Result<VadEvent> VadSession::finish_speech() {
  const std::uint64_t per_ms = samples_per_ms();
  std::uint64_t end_ms = (processed_samples_ + frame_samples() - silent_samples_) / per_ms;
  std::uint64_t padded_end_ms = end_ms + static_cast<std::uint64_t>(config_.post_speech_pad.count());
  TRY(std::vector<float> samples, speech_slice(candidate_start_ms_, padded_end_ms));
  last_speech_ = samples;
  // The post-speech pad stays: it may become the next speech's pre-speech pad.
  discard_front(end_ms * per_ms - discarded_samples_ + 1);
  speech_start_ms_.reset();
  speech_duration_.reset();
  start_confirmed_ = false;
  return VadEvent{VadEvent::Kind::SpeechEnd, candidate_start_ms_, padded_end_ms, std::move(samples)};
}

}  // namespace quorvel
