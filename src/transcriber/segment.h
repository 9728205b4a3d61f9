#pragma once
// Segment handling: from a speech segment to stored transcript lines. Silent segments are dropped,
// a segment continues the previous speaker turn when the two belong together, the audio is split
// by speaker, each piece is transcribed and filtered, and each line is appended or rewritten.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/time_text.h"
#include "transcriber/diarizer.h"
#include "transcriber/speech_engine.h"
#include "transcriber/vad_driver.h"

namespace quorvel {

// A line as segment handling stored or rewrote it.
struct TranscriptLineEvent {
  enum class Kind { New, Updated };
  Kind kind = Kind::New;
  std::string text;
  std::optional<std::string> lang;
  std::uint64_t d = 0;  // whole milliseconds
  DateTime t;           // local time of the line with its offset
};
using LineCallback = std::function<void(const TranscriptLineEvent&)>;

// A line as the store gives it back after a write.
struct StoredLine {
  DateTime t;
  std::string text;
  std::optional<std::string> lang;  // only when the store wrote it into the line
};

// Where lines go: the transcript store, or a stand-in in tests.
class LineStore {
 public:
  virtual ~LineStore() = default;
  virtual Result<StoredLine> append_line(const DateTime& t, std::uint64_t d, std::string text,
                                         std::optional<std::string> lang) = 0;
  virtual Result<StoredLine> update_line(const DateTime& t, std::string text, std::uint64_t d) = 0;
  // Writes lines kept while the store's folder refused them; answers why it still refuses them,
  // nothing once every line is written.
  virtual std::optional<std::string> write_unsaved_lines() { return std::nullopt; }
};

// The audio of the last speaker turn, kept so that the next segment can continue it.
struct HeldSegment {
  std::vector<float> samples;
  DateTime start;  // the time of the turn's line, the key for rewriting it
  SysTime end{};   // just after the turn's last sample
  bool stored = false;
};

// Segments further apart than this never continue one another.
inline constexpr std::int64_t kMergeGapMs = 3000;
// Silence put between held audio and the segment that continues it (200 ms).
inline constexpr std::size_t kMergeSilenceSamples = 3200;
// Held audio is transcribed again with every continuation, so it stops growing at 24 s.
inline constexpr std::size_t kMaxHeldSamples = 384'000;
// The engine always sees at least 1.04 s.
inline constexpr std::size_t kMinTranscriptionSamples = 16'640;

class SegmentHandler {
 public:
  // `engine` and `diarizer` may be absent; without a splitter nothing is ever held.
  SegmentHandler(std::shared_ptr<LineStore> store, std::unique_ptr<SpeechEngine> engine,
                 std::unique_ptr<SpeakerSplitter> diarizer, const Clock& clock = system_clock());

  // One speech segment under the language setting of the moment.
  void handle_segment(const VadSegment& segment, std::string_view language, const LineCallback& callback);

  // Transcribes, appends one line and reports it; true when a line was stored.
  bool transcribe_and_append(std::span<const float> samples, SysTime start, Nanos duration, std::string_view language,
                             const LineCallback& callback);
  // The filtered text of the samples (padded to 1.04 s), or nothing.
  std::optional<Transcription> transcribe_buffer(std::span<const float> samples, std::string_view language);

  void drop_held() { held_.reset(); }
  const std::optional<HeldSegment>& held() const { return held_; }
  void set_engine(std::unique_ptr<SpeechEngine> engine) { engine_ = std::move(engine); }
  bool has_engine() const { return engine_ != nullptr; }

 private:
  DateTime local(SysTime instant) const { return DateTime{instant, clock_->local_offset(instant)}; }
  // Appends the line and reports it; true when it was stored.
  bool append(const DateTime& t, std::uint64_t d, Transcription transcription, const LineCallback& callback);
  bool continue_held(const HeldSegment& held, std::span<const float> buffer, SysTime end, std::string_view language,
                     const LineCallback& callback);

  std::optional<HeldSegment> held_;
  std::shared_ptr<LineStore> store_;
  std::unique_ptr<SpeechEngine> engine_;
  std::unique_ptr<SpeakerSplitter> diarizer_;
  const Clock* clock_;
};

}  // namespace quorvel
