#pragma once
// Stand-ins for the transcriber's neighbours: a scripted voice-activity model, a speech engine that
// answers from a script, a speaker splitter with fixed turns and a line store in memory.

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_sink.h"
#include "transcriber/diarizer.h"
#include "transcriber/segment.h"
#include "transcriber/speech_engine.h"
#include "transcriber/vad_session.h"

namespace quorvel::test {

// The program's settings with the model run on every frame: scripted models number the frames
// they are asked about, so none may be skipped as silence.
inline VadConfig every_frame() { return VadConfig{.silence_gate = 0.0f}; }

// Probabilities by frame number; frames past the script get `rest`. A frame listed in `fail_at`
// fails once.
class ScriptedClassifier final : public FrameClassifier {
 public:
  explicit ScriptedClassifier(std::function<float(std::size_t)> script, std::shared_ptr<std::size_t> calls = nullptr)
      : script_(std::move(script)), calls_(calls ? std::move(calls) : std::make_shared<std::size_t>(0)) {}
  Result<float> infer(std::span<const float> frame) override {
    std::size_t index = (*calls_)++;
    if (fail_at && *fail_at == index) return fail("scripted inference failure");
    last_frame_size = frame.size();
    return script_(index);
  }
  std::optional<std::size_t> fail_at;
  std::size_t last_frame_size = 0;

 private:
  std::function<float(std::size_t)> script_;
  std::shared_ptr<std::size_t> calls_;
};

// Speech wherever a frame is loud: a stand-in for the real model that follows the audio itself.
class LevelClassifier final : public FrameClassifier {
 public:
  Result<float> infer(std::span<const float> frame) override {
    double sum = 0.0;
    for (float s : frame) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(frame.size())) > 0.05 ? 0.9f : 0.05f;
  }
};

// Probability `high` on the frames in [from, to) of each range, `low` elsewhere.
inline std::function<float(std::size_t)> frames_high(std::vector<std::pair<std::size_t, std::size_t>> ranges,
                                                     float high = 0.9f, float low = 0.1f) {
  return [ranges = std::move(ranges), high, low](std::size_t frame) {
    for (auto [from, to] : ranges) {
      if (frame >= from && frame < to) return high;
    }
    return low;
  };
}

// Answers every call through `answer` and remembers what it was asked.
class FakeEngine final : public SpeechEngine {
 public:
  using Answer = std::function<Result<Transcription>(std::span<const float>, std::string_view)>;
  explicit FakeEngine(Answer answer) : answer_(std::move(answer)) {}
  Result<Transcription> transcribe(std::span<const float> samples, std::string_view language) override {
    std::lock_guard lock(mutex);
    calls.push_back({samples.size(), std::string(language)});
    return answer_(samples, language);
  }
  struct Call {
    std::size_t samples;
    std::string language;
  };
  std::mutex mutex;
  std::vector<Call> calls;

 private:
  Answer answer_;
};

// An engine that answers with the same text every time.
inline std::unique_ptr<FakeEngine> engine_saying(std::string text, std::optional<std::string> lang = "en") {
  return std::make_unique<FakeEngine>([text = std::move(text), lang](std::span<const float>, std::string_view) {
    return Result<Transcription>(Transcription{text, lang});
  });
}

// Turns computed from the buffer it is given, or an error.
class FakeSplitter final : public SpeakerSplitter {
 public:
  using Turns = std::function<Result<std::vector<SpeakerTurn>>(std::size_t)>;
  explicit FakeSplitter(Turns turns) : turns_(std::move(turns)) {}
  Result<std::vector<SpeakerTurn>> diarize(std::span<const float> samples) override {
    buffers.push_back(samples.size());
    return turns_(samples.size());
  }
  std::vector<std::size_t> buffers;

 private:
  Turns turns_;
};

// One speaker over the whole buffer.
inline std::unique_ptr<FakeSplitter> one_speaker() {
  return std::make_unique<FakeSplitter>(
      [](std::size_t n) { return Result<std::vector<SpeakerTurn>>(std::vector<SpeakerTurn>{{0, n, 0}}); });
}

// Lines kept in order; writes can be made to fail. The language is kept only when it differs from
// the previous line's, as the day files do.
class MemoryLineStore final : public LineStore {
 public:
  struct Line {
    DateTime t;
    std::uint64_t d = 0;
    std::string text;
    std::optional<std::string> lang;
  };
  Result<StoredLine> append_line(const DateTime& t, std::uint64_t d, std::string text,
                                 std::optional<std::string> lang) override {
    std::lock_guard lock(mutex);
    if (fail_appends) return fail("disk full");
    if (lang && lang == last_lang) {
      lang.reset();
    } else if (lang) {
      last_lang = lang;
    }
    lines.push_back({t, d, text, lang});
    return StoredLine{t, std::move(text), std::move(lang)};
  }
  Result<StoredLine> update_line(const DateTime& t, std::string text, std::uint64_t d) override {
    std::lock_guard lock(mutex);
    if (fail_updates) return fail("disk full");
    for (Line& line : lines) {
      if (line.t == t) {
        line.text = text;
        line.d = d;
        return StoredLine{line.t, std::move(text), line.lang};
      }
    }
    return fail("no line at that time");
  }
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<Line> lines;
  std::optional<std::string> last_lang;
  bool fail_appends = false;
  bool fail_updates = false;
};

// Samples that tell their own position (modulo 2^20, exactly, inside [0, 1) so that clamping
// keeps them), so a test can see which ones a cut kept.
inline std::vector<float> position_samples(std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((from + i) & 0xFFFFF) / 1048576.0f;
  return out;
}
inline std::size_t position_of(float sample) { return static_cast<std::size_t>(sample * 1048576.0f); }

}  // namespace quorvel::test
