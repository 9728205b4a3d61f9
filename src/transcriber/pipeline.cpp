#include "transcriber/pipeline.h"

#include <pthread.h>

#include <thread>

#include "common/log.h"
#include "transcriber/segment_queue.h"
#include "transcriber/timed_engine.h"
#include "transcriber/vad_driver.h"
#include "transcriber/whisper_engine.h"

namespace quorvel {

namespace {

constexpr const char* kLogTarget = "quorvel_lib::transcriber::pipeline";
constexpr const char* kVadInit = "silero vad init (embedded model)";

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Result<VadDriver> new_driver(const PipelineOptions& options) {
  auto driver = VadDriver::create(options.new_vad_session, *options.clock);
  if (!driver) return fail(Error(kVadInit, driver.error()));
  return driver;
}

// Detection: every mixed chunk through voice activity detection, every segment into the queue.
// Ends when the mixed channel ends or when detection cannot start afresh.
Result<void> detect_speech(capture::ChunkReceiver receiver, VadDriver driver, SegmentQueue& queue,
                           TranscriberControl& control, const PipelineOptions& options) {
  std::uint64_t dropped_ms = 0;
  while (!control.stop_requested()) {
    bool waiting = false;
    auto chunk = receiver.recv_for(options.idle_wake, &waiting);
    if (!chunk) {
      if (waiting) continue;
      break;  // every sender is gone
    }
    if (control.take_reset()) {
      TRY(driver, new_driver(options));
      queue.push_reset();
    }
    auto segments = driver.run(chunk->samples, chunk->at);
    if (!segments) return fail(Error(kVadInit, segments.error()));
    for (VadSegment& segment : *segments) {
      std::size_t n = segment.samples.size();
      if (!queue.push(std::move(segment))) {
        dropped_ms += n / 16;
        log::error(kLogTarget, "transcription is too far behind: dropped {} ms of speech (so far {} ms, {} segments)",
                   n / 16, dropped_ms, queue.dropped_segments());
      }
    }
  }
  return {};
}

// Installs the selected model when it is missing. False when that failed.
bool ensure_installed(const PipelineContext& context, const Model& model, const std::filesystem::path& path) {
  if (!context.models || context.models->is_model_installed(model)) return true;
  log::info(kLogTarget, "model {} not present; downloading to {}", model.name, path.string());
  auto installed = context.models->install_model(model);
  if (!installed) {
    log::error(kLogTarget, "model download failed: {}", installed.error().what());
    return false;
  }
  log::info(kLogTarget, "model downloaded");
  return true;
}

// Transcription: the engine, the speaker splitter and segment handling, on the caller's thread.
class SegmentTranscriber {
 public:
  SegmentTranscriber(PipelineContext context, const PipelineOptions& options)
      : context_(std::move(context)), options_(options) {}

  void start(bool load_engine) {
    std::unique_ptr<SpeechEngine> engine;
    Model model = context_.control->model();
    std::filesystem::path path = context_.control->current_model_path();
    if (load_engine) {
      auto loaded = load_timed(model, path);
      if (loaded) {
        engine = std::move(*loaded);
      } else {
        log::error(kLogTarget, "transcriber: backend unavailable (model: {}); chunks will be empty", path.string());
        log::error(kLogTarget, "{}", loaded.error().what());
      }
    }
    std::unique_ptr<SpeakerSplitter> diarizer;
    auto made = options_.new_diarizer();
    if (made) {
      diarizer = std::move(*made);
    } else {
      log::warn(kLogTarget, "diarizer unavailable ({}); transcribing segments unsplit", made.error().what());
    }
    handler_.emplace(context_.store, std::move(engine), std::move(diarizer), *options_.clock);
  }

  void reload() {
    Model model = context_.control->model();
    std::filesystem::path path = context_.control->current_model_path();
    if (!ensure_installed(context_, model, path)) return;
    auto loaded = load_timed(model, path);
    if (!loaded) {
      log::error(kLogTarget, "model reload failed ({}): {}", path.string(), loaded.error().what());
      return;
    }
    handler_->set_engine(std::move(*loaded));
    handler_->drop_held();
    context_.control->clear_speed_samples();
    log::info(kLogTarget, "transcription model reloaded: {}", path.string());
  }

  void run(SegmentQueue& queue) {
    LineCallback emit = [events = context_.events](const TranscriptLineEvent& line) {
      if (events) emit_transcript_line(*events, line);
    };
    while (true) {
      if (context_.control->stop_requested()) {
        // Quitting: speech still waiting would hold the quit for as long as it takes to transcribe.
        if (std::size_t left = queue.size_samples(); left > 0) {
          log::error(kLogTarget, "quitting: dropped {} ms of speech that was not transcribed yet", left / 16);
        }
        return;
      }
      if (context_.control->take_reload()) reload();
      bool closed = false;
      auto item = queue.pop_for(options_.idle_wake, closed);
      if (!item) {
        if (closed) return;
        continue;
      }
      if (item->reset) {
        handler_->drop_held();
        continue;
      }
      handler_->handle_segment(item->segment, context_.control->language(), emit);
    }
  }

 private:
  // The model's engine behind the timing wrapper.
  Result<std::unique_ptr<SpeechEngine>> load_timed(const Model& model, const std::filesystem::path& path) {
    TRY(auto engine, options_.load_engine(model.engine, path));
    return std::make_unique<TimedEngine>(std::move(engine), context_.control, *options_.clock);
  }

  PipelineContext context_;
  const PipelineOptions& options_;
  std::optional<SegmentHandler> handler_;
};

Result<void> run(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options, bool load_engine) {
  if (!options.load_engine) {
    options.load_engine = [](Engine engine, const std::filesystem::path& path) { return quorvel::load_engine(engine, path); };
  }
  // Detection starts before the engine loads, so no audio waits in the mixed channel meanwhile.
  auto driver = new_driver(options);
  if (!driver) {
    log::error(kLogTarget, "{}", driver.error().what());
    return fail(driver.error());
  }
  SegmentQueue queue(static_cast<std::size_t>(options.segment_queue_capacity.count()) * 16000);
  Result<void> detection;
  std::thread detector([&, receiver = std::move(receiver), driver = std::move(*driver)]() mutable {
    name_thread("transcriber-vad");
    detection = detect_speech(std::move(receiver), std::move(driver), queue, *context.control, options);
    if (!detection) log::error(kLogTarget, "{}", detection.error().what());
    queue.close();
  });

  SegmentTranscriber transcription(context, options);
  transcription.start(load_engine);
  transcription.run(queue);
  detector.join();
  return detection;
}

}  // namespace

json::Json transcript_line_payload(const TranscriptLineEvent& line) {
  json::Json payload = json::Json::object();
  payload["t"] = format_rfc3339(line.t);
  payload["d"] = line.d;
  payload["text"] = line.text;
  payload["lang"] = line.lang ? json::Json(*line.lang) : json::Json(nullptr);
  return payload;
}

void emit_transcript_line(EventSink& events, const TranscriptLineEvent& line) {
  const char* name = line.kind == TranscriptLineEvent::Kind::Updated ? "transcript:line_updated" : "transcript:line";
  (void)events.emit(name, transcript_line_payload(line));
}

Result<void> run_pipeline(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options) {
  return run(std::move(receiver), std::move(context), std::move(options), true);
}

Result<void> run_transcriber_bootstrap(capture::ChunkReceiver receiver, PipelineContext context,
                                       PipelineOptions options) {
  bool installed = ensure_installed(context, context.control->model(), context.control->current_model_path());
  return run(std::move(receiver), std::move(context), std::move(options), installed);
}

TranscriberThread::~TranscriberThread() {
  if (control_) control_->request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<TranscriberThread>> start_transcriber(capture::ChunkReceiver receiver, PipelineContext context,
                                                             PipelineOptions options) {
  auto control = context.control;
  try {
    std::thread thread([receiver = std::move(receiver), context = std::move(context), options = std::move(options)]() mutable {
      name_thread("transcriber");
      (void)run_transcriber_bootstrap(std::move(receiver), std::move(context), std::move(options));
    });
    return std::make_unique<TranscriberThread>(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    return failf("failed to start the transcriber thread: {}", e.what());
  }
}

}  // namespace quorvel
