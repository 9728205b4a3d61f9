#include "transcriber/segment.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/log.h"
#include "transcriber/output_filters.h"

namespace quorvel {

namespace {

constexpr const char* kSegmentLog = "quorvel_lib::transcriber::segment";
constexpr std::size_t kSamplesPerMs = 16;

using std::chrono::milliseconds;

milliseconds samples_ms(std::size_t count) { return milliseconds(static_cast<std::int64_t>(count / kSamplesPerMs)); }

std::uint64_t whole_ms(Nanos d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

bool is_silent(std::span<const float> samples) {
  if (samples.empty()) return true;
  double sum = 0.0;
  float peak = 0.0f;
  for (float s : samples) {
    sum += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return rms < 0.01 && peak < 0.05f;
}

}  // namespace

SegmentHandler::SegmentHandler(std::shared_ptr<LineStore> store, std::unique_ptr<SpeechEngine> engine,
                               std::unique_ptr<SpeakerSplitter> diarizer, const Clock& clock)
    : store_(std::move(store)), engine_(std::move(engine)), diarizer_(std::move(diarizer)), clock_(&clock) {}

std::optional<Transcription> SegmentHandler::transcribe_buffer(std::span<const float> samples,
                                                               std::string_view language) {
  // Only short audio is copied, to pad it; everything else goes to the engine as it is.
  std::vector<float> padded;
  std::span<const float> audio = samples;
  if (samples.size() < kMinTranscriptionSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinTranscriptionSamples, 0.0f);
    audio = padded;
  }
  auto started = std::chrono::steady_clock::now();
  Transcription raw;
  if (engine_) {
    auto result = engine_->transcribe(audio, language);
    if (result) {
      raw = std::move(*result);
    } else {
      log::warn(kSegmentLog, "whisper error: {}", result.error().what());
    }
  }
  log::debug(kSegmentLog, "transcribed {} ms in {:.1f} ms: {}", samples.size() / kSamplesPerMs, elapsed_ms(started),
             raw.text);
  std::optional<std::string> cleaned = clean_transcript_text(raw.text);
  if (!cleaned) return std::nullopt;
  if (is_repetitive(*cleaned)) {
    log::debug(kSegmentLog, "dropping repetitive whisper output: {}", *cleaned);
    return std::nullopt;
  }
  if (is_subtitle_artifact(*cleaned)) {
    log::debug(kSegmentLog, "dropping subtitle-artifact hallucination: {}", *cleaned);
    return std::nullopt;
  }
  return Transcription{std::move(*cleaned), std::move(raw.language)};
}

bool SegmentHandler::transcribe_and_append(std::span<const float> samples, SysTime start, Nanos duration,
                                           std::string_view language, const LineCallback& callback) {
  std::optional<Transcription> transcription = transcribe_buffer(samples, language);
  if (!transcription) return false;
  return append(local(start), whole_ms(duration), std::move(*transcription), callback);
}

bool SegmentHandler::append(const DateTime& t, std::uint64_t d, Transcription transcription,
                            const LineCallback& callback) {
  auto line = store_->append_line(t, d, std::move(transcription.text), std::move(transcription.language));
  if (!line) {
    log::warn(kSegmentLog, "transcript append failed: {}", line.error().what());
    return false;
  }
  callback({TranscriptLineEvent::Kind::New, line->text, line->lang, d, line->t});
  return true;
}

// Transcribes the held turn together with its continuation and rewrites (or first writes) the
// held turn's line. Answers whether the turn's line exists afterwards.
bool SegmentHandler::continue_held(const HeldSegment& held, std::span<const float> buffer, SysTime end,
                                   std::string_view language, const LineCallback& callback) {
  std::optional<Transcription> transcription = transcribe_buffer(buffer, language);
  if (!transcription) return held.stored;
  std::uint64_t d = whole_ms(end - held.start.instant);
  if (held.stored) {
    auto line = store_->update_line(held.start, transcription->text, d);
    if (line) {
      callback({TranscriptLineEvent::Kind::Updated, line->text, line->lang ? line->lang : transcription->language, d,
                line->t});
    } else {
      log::warn(kSegmentLog, "transcript update failed: {}", line.error().what());
    }
    return true;
  }
  return append(held.start, d, std::move(*transcription), callback);
}

void SegmentHandler::handle_segment(const VadSegment& segment, std::string_view language,
                                    const LineCallback& callback) {
  const std::span<const float> samples = segment.samples;
  const std::size_t n = samples.size();
  if (is_silent(samples)) {
    log::debug(kSegmentLog, "skipping silent segment ({} ms)", n / kSamplesPerMs);
    return;
  }
  if (!diarizer_) {
    transcribe_and_append(samples, segment.start, segment.duration, language, callback);
    return;
  }

  std::optional<HeldSegment> held = std::move(held_);
  held_.reset();
  bool merged = false;
  if (held) {
    auto gap = std::chrono::duration_cast<milliseconds>(segment.start - held->end).count();
    merged = gap <= kMergeGapMs && local_date(held->start) == local_date(local(segment.start));
  }

  // Only a continuation needs a buffer of its own: the held audio, a short silence, the segment.
  std::vector<float> merged_audio;
  std::span<const float> buffer = samples;
  std::size_t held_len = 0;
  std::size_t offset = 0;  // where the segment's first sample sits in the buffer
  if (merged) {
    held_len = held->samples.size();
    offset = held_len + kMergeSilenceSamples;
    merged_audio.reserve(offset + n);
    merged_audio.assign(held->samples.begin(), held->samples.end());
    merged_audio.resize(offset, 0.0f);
    merged_audio.insert(merged_audio.end(), samples.begin(), samples.end());
    buffer = merged_audio;
  }

  auto started = std::chrono::steady_clock::now();
  auto turns = diarizer_->diarize(buffer);
  log::debug(kSegmentLog, "split {} ms in {:.1f} ms", buffer.size() / kSamplesPerMs, elapsed_ms(started));
  if (!turns || turns->empty()) {
    if (!turns) log::warn(kSegmentLog, "diarizer failed ({}); transcribing the segment unsplit", turns.error().what());
    transcribe_and_append(samples, segment.start, segment.duration, language, callback);
    return;
  }

  std::optional<HeldSegment> next_held;
  for (std::size_t i = 0; i < turns->size(); ++i) {
    const SpeakerTurn& turn = (*turns)[i];
    const bool last = i + 1 == turns->size();
    if (merged && turn.start < held_len && turn.end > offset) {
      SysTime end = segment.start + samples_ms(turn.end - offset);
      auto audio = buffer.first(turn.end);
      held->stored = continue_held(*held, audio, end, language, callback);
      if (last) next_held = HeldSegment{{audio.begin(), audio.end()}, held->start, end, held->stored};
    } else if (turn.end > offset) {
      std::size_t rs = turn.start > offset ? turn.start - offset : 0;
      std::size_t re = std::min(turn.end - offset, n);
      SysTime start = segment.start + samples_ms(rs);
      auto piece = samples.subspan(rs, re - rs);
      bool stored = transcribe_and_append(piece, start, samples_ms(re - rs), language, callback);
      if (last) next_held = HeldSegment{{piece.begin(), piece.end()}, local(start), segment.start + samples_ms(re), stored};
    }
  }
  if (next_held && next_held->samples.size() <= kMaxHeldSamples) held_ = std::move(next_held);
}

}  // namespace quorvel
