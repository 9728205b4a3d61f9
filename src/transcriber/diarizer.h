#pragma once
// The speaker split: a speaker-segmentation network over a whole speech segment, decoded into the
// turns of up to three speakers local to that segment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

namespace quorvel {

struct SpeakerTurn {
  std::size_t start = 0;     // first sample of the turn
  std::size_t end = 0;       // sample just after the turn
  std::uint8_t speaker = 0;  // 0, 1 or 2, local to one buffer
  bool operator==(const SpeakerTurn&) const = default;
};

// Cuts a buffer of 16 kHz mono samples into speaker turns: in time order, not overlapping, each
// non-empty, neighbours never of the same speaker.
class SpeakerSplitter {
 public:
  virtual ~SpeakerSplitter() = default;
  virtual Result<std::vector<SpeakerTurn>> diarize(std::span<const float> samples) = 0;
};

struct DiarizerSession;

class Diarizer final : public SpeakerSplitter {
 public:
  // A session over the model bytes, on the CPU with 2 threads; ONNX Runtime's message on failure.
  static Result<std::unique_ptr<Diarizer>> from_model(std::span<const std::byte> model);
  ~Diarizer() override;

  Result<std::vector<SpeakerTurn>> diarize(std::span<const float> samples) override;

 private:
  explicit Diarizer(std::unique_ptr<DiarizerSession> session);
  std::unique_ptr<DiarizerSession> session_;
};

// The splitter over the segmentation model built into the program; an error when this build
// carries none.
Result<std::unique_ptr<SpeakerSplitter>> new_diarizer();

// --- decoding steps, in the order diarize applies them --------------------------------------

// Which of the three speakers is active in a frame.
using SpeakerActivity = std::array<bool, 3>;

// Softmax over the first 7 class scores of every frame (missing ones count as 0), and a speaker is
// active when the classes that contain it hold more than half the probability.
std::vector<SpeakerActivity> speaker_activity(std::span<const float> scores, std::size_t frames, std::size_t classes);
// Majority over the frame and up to 3 frames either side, for each speaker separately.
std::vector<SpeakerActivity> smooth_activity(const std::vector<SpeakerActivity>& activity);
// Turns over `n` samples from smoothed frames: a speaker keeps an open turn through pauses and while
// others join in; a turn changes hands when someone else speaks and the holder is silent.
std::vector<SpeakerTurn> build_turns(const std::vector<SpeakerActivity>& smoothed, std::size_t n);
// Turns shorter than 12,800 samples (0.8 s) are folded into the turn before them, or into the first
// long turn when none comes before.
std::vector<SpeakerTurn> fold_short_turns(const std::vector<SpeakerTurn>& turns);
// Neighbouring turns of one speaker become one.
std::vector<SpeakerTurn> merge_same_speaker(const std::vector<SpeakerTurn>& turns);

inline constexpr std::size_t kMinTurnSamples = 12'800;

// All the steps above, from the network's scores (frames × classes, row-major) for `n` samples.
std::vector<SpeakerTurn> turns_from_scores(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                           std::size_t n);

}  // namespace quorvel
