#pragma once
// The transcription pipeline: from the mixed audio channel to stored transcript lines.
//
// Two threads. The detection thread takes every mixed chunk as it comes, runs voice activity
// detection and queues each speech segment; the transcription thread (the caller of run_pipeline)
// loads the engine and the speaker splitter and turns queued segments into lines. Detection never
// waits for the engine, so a slow engine falls behind by up to the queue's bound (ten minutes of
// speech by default) instead of losing audio in the mixed channel.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "capture/audio_chunk.h"
#include "common/clock.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "transcriber/diarizer.h"
#include "transcriber/model_management.h"
#include "transcriber/segment.h"
#include "transcriber/speech_engine.h"
#include "transcriber/transcriber_control.h"
#include "transcriber/vad_session.h"

namespace quorvel {

struct PipelineOptions {
  // Speech the queue between detection and transcription holds before it drops segments.
  std::chrono::seconds segment_queue_capacity{600};
  // The pause before a failed model installation is tried again, doubling up to the longest.
  std::chrono::milliseconds install_retry_first{std::chrono::seconds(10)};
  std::chrono::milliseconds install_retry_max{std::chrono::minutes(10)};
  // While the transcripts folder refuses lines, how often the kept ones are tried again.
  std::chrono::milliseconds unsaved_retry{std::chrono::seconds(5)};
  std::function<Result<VadSession>()> new_vad_session = [] { return quorvel::new_vad_session(VadConfig{}); };
  std::function<Result<std::unique_ptr<SpeakerSplitter>>()> new_diarizer = [] { return quorvel::new_diarizer(); };
  // Empty: the whisper and transducer engines (load_engine).
  std::function<Result<std::unique_ptr<SpeechEngine>>(Engine, const std::filesystem::path&)> load_engine;
  const Clock* clock = &system_clock();
};

// What the pipeline works with besides its options. `models` and `events` may be absent.
struct PipelineContext {
  std::shared_ptr<LineStore> store;
  std::shared_ptr<TranscriberControl> control;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ModelManagement> models;
};

// {"t", "d", "text", "lang"}: the payload of "transcript:line" and "transcript:line_updated".
json::Json transcript_line_payload(const TranscriptLineEvent& line);
// Sends a stored or rewritten line to the frontend; a failed emit is ignored.
void emit_transcript_line(EventSink& events, const TranscriptLineEvent& line);

// Runs until the mixed channel has no sender left; after the control's stop request the segment in
// hand is finished (or given up by an engine that can stop midway), the speech still queued is dropped with an error naming how much, and what
// still comes through the channel until it closes is not looked at. Fails only when voice activity
// detection cannot start ("silero vad init (embedded model)"), at start or when it is started
// afresh. The control record's model status follows the engine: loading, ready, or failed with the
// reason.
Result<void> run_pipeline(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options = {});

// Runs the pipeline and installs the selected model when it is missing (detection runs meanwhile,
// and its segments wait). A failed installation leaves the pipeline running without an engine and
// is tried again after 10 s, then after ever longer pauses up to 10 minutes, and at once when the
// model changes. A model new to the process (installed here, or changed to) is tried by the model
// manager before it is loaded; a change that fails keeps the model in use, in the control record
// and in the settings.
Result<void> run_transcriber_bootstrap(capture::ChunkReceiver receiver, PipelineContext context,
                                       PipelineOptions options = {});

// The thread "transcriber", which runs the bootstrap. Its owner ends it by dropping it once the
// mixed channel's senders are gone (the audio threads stopped): the destructor raises the control's
// stop request, which wakes transcription, and waits for the thread; it ends after the segment in
// hand (at once with whisper.cpp, which gives it up; while a model is loading, once it has loaded) and after detection has seen the channel
// close.
class TranscriberThread {
 public:
  TranscriberThread(std::shared_ptr<TranscriberControl> control, std::thread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  ~TranscriberThread();
  TranscriberThread(const TranscriberThread&) = delete;
  TranscriberThread& operator=(const TranscriberThread&) = delete;

 private:
  std::shared_ptr<TranscriberControl> control_;
  std::thread thread_;
};

Result<std::unique_ptr<TranscriberThread>> start_transcriber(capture::ChunkReceiver receiver, PipelineContext context,
                                                             PipelineOptions options = {});

}  // namespace quorvel
