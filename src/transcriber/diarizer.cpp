#include "transcriber/diarizer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "transcriber/embedded_models.h"
#include "transcriber/onnx_env.h"

namespace quorvel {

namespace {

constexpr int kDiarizerThreads = 2;
constexpr std::size_t kClasses = 7;
constexpr std::size_t kHalfWindow = 3;

}  // namespace

struct DiarizerSession {
  Ort::Session session{nullptr};
  bool has_logits = false;
};

std::vector<SpeakerActivity> speaker_activity(std::span<const float> scores, std::size_t frames, std::size_t classes) {
  std::vector<SpeakerActivity> activity(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    std::array<float, kClasses> p{};
    for (std::size_t k = 0; k < std::min(classes, kClasses); ++k) p[k] = scores[f * classes + k];
    float max = *std::max_element(p.begin(), p.end());
    float sum = 0.0f;
    for (float& v : p) {
      v = std::exp(v - max);
      sum += v;
    }
    for (float& v : p) v /= sum;
    activity[f] = {p[1] + p[4] + p[5] > 0.5f, p[2] + p[4] + p[6] > 0.5f, p[3] + p[5] + p[6] > 0.5f};
  }
  return activity;
}

std::vector<SpeakerActivity> smooth_activity(const std::vector<SpeakerActivity>& activity) {
  const std::size_t frames = activity.size();
  std::vector<SpeakerActivity> smoothed(frames);
  for (std::size_t s = 0; s < 3; ++s) {
    for (std::size_t k = 0; k < frames; ++k) {
      std::size_t from = k >= kHalfWindow ? k - kHalfWindow : 0;
      std::size_t to = std::min(frames, k + kHalfWindow + 1);
      std::size_t active = 0;
      for (std::size_t j = from; j < to; ++j) active += activity[j][s] ? 1 : 0;
      smoothed[k][s] = 2 * active > to - from;
    }
  }
  return smoothed;
}

std::vector<SpeakerTurn> build_turns(const std::vector<SpeakerActivity>& smoothed, std::size_t n) {
  const std::size_t frames = smoothed.size();
  std::vector<SpeakerTurn> turns;
  if (frames == 0) return turns;
  const std::size_t hop = n / frames;
  struct Open {
    std::uint8_t speaker;
    std::size_t first;
    std::size_t last;
  };
  std::optional<Open> open;
  auto close = [&] {
    std::size_t start = std::min(n, open->first * hop);
    std::size_t end = std::min(n, (open->last + 1) * hop);
    if (start < end) turns.push_back({start, end, open->speaker});
    open.reset();
  };
  for (std::size_t f = 0; f < frames; ++f) {
    const SpeakerActivity& a = smoothed[f];
    if (open && a[open->speaker]) {
      open->last = f;
      continue;
    }
    auto lowest = std::find(a.begin(), a.end(), true);
    if (lowest == a.end()) continue;  // nobody speaks: an open turn stays open
    if (open) close();
    open = Open{static_cast<std::uint8_t>(lowest - a.begin()), f, f};
  }
  if (open) close();
  return turns;
}

std::vector<SpeakerTurn> fold_short_turns(const std::vector<SpeakerTurn>& turns) {
  std::vector<SpeakerTurn> result;
  std::optional<SpeakerTurn> pending;
  for (const SpeakerTurn& turn : turns) {
    if (turn.end - turn.start >= kMinTurnSamples) {
      SpeakerTurn kept = turn;
      if (result.empty() && pending) {
        kept.start = pending->start;
        pending.reset();
      }
      result.push_back(kept);
    } else if (!result.empty()) {
      result.back().end = turn.end;
    } else if (!pending) {
      pending = turn;
    } else {
      pending->end = turn.end;
    }
  }
  if (result.empty() && pending) result.push_back(*pending);
  return result;
}

std::vector<SpeakerTurn> merge_same_speaker(const std::vector<SpeakerTurn>& turns) {
  std::vector<SpeakerTurn> merged;
  for (const SpeakerTurn& turn : turns) {
    if (!merged.empty() && merged.back().speaker == turn.speaker) {
      merged.back().end = std::max(merged.back().end, turn.end);
    } else {
      merged.push_back(turn);
    }
  }
  return merged;
}

std::vector<SpeakerTurn> turns_from_scores(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                           std::size_t n) {
  if (frames == 0) return {};
  auto smoothed = smooth_activity(speaker_activity(scores, frames, classes));
  return merge_same_speaker(fold_short_turns(build_turns(smoothed, n)));
}

Diarizer::Diarizer(std::unique_ptr<DiarizerSession> session) : session_(std::move(session)) {}
Diarizer::~Diarizer() = default;

Result<std::unique_ptr<Diarizer>> Diarizer::from_model(std::span<const std::byte> model) {
  try {
    auto session = std::make_unique<DiarizerSession>();
    session->session = Ort::Session(onnx_env(), model.data(), model.size(), cpu_session_options(kDiarizerThreads, false));
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->session.GetOutputCount(); ++i) {
      if (std::string(session->session.GetOutputNameAllocated(i, allocator).get()) == "logits") {
        session->has_logits = true;
      }
    }
    return std::unique_ptr<Diarizer>(new Diarizer(std::move(session)));
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<SpeakerTurn>> Diarizer::diarize(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return std::vector<SpeakerTurn>{};
  if (!session_->has_logits) return fail("segmentation model returned no `logits` output");
  static constexpr const char* kInput = "input_values";
  static constexpr const char* kOutput = "logits";
  const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(n)};
  try {
    Ort::Value input = Ort::Value::CreateTensor<float>(onnx_cpu_memory(), const_cast<float*>(samples.data()), n,
                                                       shape.data(), shape.size());
    auto outputs = session_->session.Run(Ort::RunOptions{nullptr}, &kInput, &input, 1, &kOutput, 1);
    const Ort::Value& logits = outputs.at(0);
    auto info = logits.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return failf("segmentation model returned `logits` as {}, not 32-bit floats",
                   onnx_element_type_name(info.GetElementType()));
    }
    std::vector<std::int64_t> dims = info.GetShape();
    if (dims.size() != 3) return failf("segmentation model returned `logits` of rank {}, not 3", dims.size());
    if (dims[0] < 1 || dims[1] <= 0 || dims[2] <= 0) return std::vector<SpeakerTurn>{};
    auto frames = static_cast<std::size_t>(dims[1]);
    auto classes = static_cast<std::size_t>(dims[2]);
    std::span<const float> batch0(logits.GetTensorData<float>(), frames * classes);
    return turns_from_scores(batch0, frames, classes, n);
  } catch (const Ort::Exception& e) {
    return fail(e.what());
  }
}

Result<std::unique_ptr<SpeakerSplitter>> new_diarizer() {
  auto model = segmentation_model();
  if (!model) return fail("no speaker-segmentation model was built into this program");
  TRY(auto diarizer, Diarizer::from_model(*model));
  return std::unique_ptr<SpeakerSplitter>(std::move(diarizer));
}

}  // namespace quorvel
