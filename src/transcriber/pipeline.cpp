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

enum class Installed { Already, Now, Failed };

// Installs the selected model when it is missing.
Installed ensure_installed(const PipelineContext& context, const Model& model, const std::filesystem::path& path) {
  if (!context.models || context.models->is_model_installed(model)) return Installed::Already;
  log::info(kLogTarget, "model {} not present; downloading to {}", model.name, path.string());
  auto installed = context.models->install_model(model);
  if (!installed) {
    log::error(kLogTarget, "model download failed: {}", installed.error().what());
    return Installed::Failed;
  }
  log::info(kLogTarget, "model downloaded");
  return Installed::Now;
}

// Transcription: the engine, the speaker splitter and segment handling, on the caller's thread.
class SegmentTranscriber {
 public:
  SegmentTranscriber(PipelineContext context, const PipelineOptions& options)
      : context_(std::move(context)), options_(options) {}

  // Loads `first` unless it is none; `try_first`: the model is new here (installed just now), so
  // it is tried before it is loaded. A change made meanwhile waits for the loop, like any other.
  void start(const std::optional<SelectedModel>& first, bool try_first) {
    std::unique_ptr<SpeechEngine> engine;
    if (first) {
      auto loaded = bring_into_use(first->model, first->path, try_first);
      if (loaded) {
        engine = std::move(*loaded);
      } else {
        log::error(kLogTarget, "transcriber: backend unavailable (model: {}); chunks will be empty", first->path.string());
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
    if (ensure_installed(context_, model, path) == Installed::Failed) return;
    auto loaded = bring_into_use(model, path, true);
    if (!loaded) {
      log::error(kLogTarget, "model reload failed ({}): {}", path.string(), loaded.error().what());
      // The model still in use stays selected, here and in the settings.
      if (in_use_ && context_.control->revert_model(path, in_use_->model, in_use_->path) && context_.models) {
        context_.models->switch_refused(model, in_use_->model, loaded.error());
      }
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
  // Every switch of model comes through here: a model new to this process is tried in a child
  // process first (what would crash the engine crashes the child), then loaded here behind the
  // timing wrapper.
  Result<std::unique_ptr<SpeechEngine>> bring_into_use(const Model& model, const std::filesystem::path& path,
                                                       bool try_first) {
    if (try_first && context_.models) TRY_VOID(context_.models->try_model(model, path));
    TRY(auto engine, options_.load_engine(model.engine, path));
    in_use_ = SelectedModel{model, path};
    return std::make_unique<TimedEngine>(std::move(engine), context_.control, *options_.clock);
  }

  PipelineContext context_;
  const PipelineOptions& options_;
  std::optional<SegmentHandler> handler_;
  // The model whose engine transcribes.
  std::optional<SelectedModel> in_use_;
};

Result<void> run(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options,
                 std::optional<SelectedModel> first, bool try_first) {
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
  transcription.start(first, try_first);
  transcription.run(queue);
  detector.join();
  return detection;
}

// The model the control record holds now.
SelectedModel selected_now(const TranscriberControl& control) { return {control.model(), control.current_model_path()}; }

// Installs `first` when it is missing, then runs the pipeline starting with it.
Result<void> bootstrap(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options,
                       SelectedModel first) {
  const Installed installed = ensure_installed(context, first.model, first.path);
  std::optional<SelectedModel> load;
  if (installed != Installed::Failed) load = std::move(first);
  // A model that was here already loaded before; one installed just now is tried first.
  return run(std::move(receiver), std::move(context), std::move(options), std::move(load), installed == Installed::Now);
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
  auto first = selected_now(*context.control);
  return run(std::move(receiver), std::move(context), std::move(options), std::move(first), false);
}

Result<void> run_transcriber_bootstrap(capture::ChunkReceiver receiver, PipelineContext context,
                                       PipelineOptions options) {
  auto first = selected_now(*context.control);
  return bootstrap(std::move(receiver), std::move(context), std::move(options), std::move(first));
}

TranscriberThread::~TranscriberThread() {
  if (control_) control_->request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<TranscriberThread>> start_transcriber(capture::ChunkReceiver receiver, PipelineContext context,
                                                             PipelineOptions options) {
  // The model the settings held at the start comes first, even when a change reaches the control
  // record before the thread runs: that change is then a switch, tried before it is taken.
  auto first = selected_now(*context.control);
  auto control = context.control;
  try {
    std::thread thread([receiver = std::move(receiver), context = std::move(context), options = std::move(options),
                        first = std::move(first)]() mutable {
      name_thread("transcriber");
      (void)bootstrap(std::move(receiver), std::move(context), std::move(options), std::move(first));
    });
    return std::make_unique<TranscriberThread>(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    return failf("failed to start the transcriber thread: {}", e.what());
  }
}

}  // namespace quorvel
