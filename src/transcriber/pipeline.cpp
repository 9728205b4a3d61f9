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

constexpr const char* kPipelineLog = "quorvel_lib::transcriber::pipeline";
constexpr const char* kVadInit = "silero vad init (embedded model)";

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Result<VadDriver> new_driver(const PipelineOptions& options) {
  auto driver = VadDriver::create(options.new_vad_session, *options.clock);
  if (!driver) return fail(Error(kVadInit, driver.error()));
  return driver;
}

// Queues detected segments; one that does not fit is lost, and said so.
void push_segments(std::vector<VadSegment>& segments, SegmentQueue& queue, std::uint64_t& dropped_ms) {
  for (VadSegment& segment : segments) {
    std::size_t n = segment.samples.size();
    if (!queue.push(std::move(segment))) {
      dropped_ms += n / 16;
      log::error(kPipelineLog, "transcription is too far behind: dropped {} ms of speech (so far {} ms, {} segments)",
                 n / 16, dropped_ms, queue.dropped_segments());
    }
  }
}

// Detection: every mixed chunk through voice activity detection, every segment into the queue.
// Ends when the mixed channel ends or when detection cannot start afresh.
Result<void> detect_speech(capture::ChunkReceiver receiver, VadDriver driver, SegmentQueue& queue,
                           TranscriberControl& control, const PipelineOptions& options) {
  std::uint64_t dropped_ms = 0;
  std::optional<std::uint64_t> capture_run;
  while (auto chunk = receiver.recv()) {
    // Quitting: the channel is drained until its senders are gone, unheard.
    if (control.stop_requested()) continue;
    if (control.take_reset()) {
      TRY(driver, new_driver(options));
      queue.push_reset();
    }
    // A device that failed ends its run with an empty chunk; when that mark was lost, the next
    // run's number says the same. What was heard before is cut there, and nothing after it may
    // continue it: the audio has a hole.
    const bool ended = chunk->samples.empty() || (capture_run && *capture_run != chunk->run);
    capture_run = chunk->samples.empty() ? std::nullopt : std::optional(chunk->run);
    Result<std::vector<VadSegment>> segments = std::vector<VadSegment>();
    if (ended) {
      segments = driver.cut();
      if (!segments) return fail(Error(kVadInit, segments.error()));
      push_segments(*segments, queue, dropped_ms);
      queue.push_reset();
    }
    if (chunk->samples.empty()) continue;
    segments = driver.run(chunk->samples, chunk->at);
    if (!segments) return fail(Error(kVadInit, segments.error()));
    push_segments(*segments, queue, dropped_ms);
  }
  return {};
}

// The model the control record holds now.
SelectedModel selected_now(const TranscriberControl& control) { return {control.model(), control.current_model_path()}; }

// Transcription: the engine, the speaker splitter and segment handling, on the caller's thread. It
// also serves model changes, and tries a failed installation again with a growing pause.
class SegmentTranscriber {
 public:
  SegmentTranscriber(PipelineContext context, const PipelineOptions& options)
      : context_(std::move(context)), options_(options) {}

  // Loads `first`, installing it first when `install` allows and it is missing, and the speaker
  // splitter. Without a model the pipeline still runs: segments then give no lines. A change made
  // meanwhile waits for the loop, like any other.
  void start(const SelectedModel& first, bool install) {
    install_ = install;
    std::unique_ptr<SpeakerSplitter> diarizer;
    auto made = options_.new_diarizer();
    if (made) {
      diarizer = std::move(*made);
    } else {
      log::warn(kPipelineLog, "diarizer unavailable ({}); transcribing segments unsplit", made.error().what());
    }
    handler_.emplace(context_.store, nullptr, std::move(diarizer), *options_.clock);
    switch_model(first, false);
  }

  void run(SegmentQueue& queue) {
    LineCallback emit = [events = context_.events](const TranscriptLineEvent& line) {
      if (events) emit_transcript_line(*events, line);
    };
    // Lines kept by an earlier run may still wait for the folder.
    check_saving();
    while (true) {
      if (context_.control->stop_requested()) {
        // Quitting: speech still waiting would hold the quit for as long as it takes to transcribe.
        if (std::size_t left = queue.size_samples(); left > 0) {
          log::error(kPipelineLog, "quitting: dropped {} ms of speech that was not transcribed yet", left / 16);
        }
        return;
      }
      if (context_.control->take_reload()) {
        retry_at_.reset();
        retry_delay_ = {};
        switch_model(selected_now(*context_.control), true);
      } else if (retry_at_ && options_.clock->monotonic() >= *retry_at_) {
        retry_at_.reset();
        switch_model(selected_now(*context_.control), in_use_.has_value());
      }
      if (unsaved_at_ && options_.clock->monotonic() >= *unsaved_at_) check_saving();
      bool closed = false;
      auto item = queue.pop(*options_.clock, earliest(retry_at_, unsaved_at_), closed);
      if (!item) {
        if (closed) return;
        continue;
      }
      if (item->reset) {
        handler_->drop_held();
        continue;
      }
      handler_->handle_segment(item->segment, context_.control->language(), emit);
      check_saving();
    }
  }

 private:
  enum class Failure { Install, Load };

  // Brings `wanted` in: installed when missing (if allowed), loaded, handed to segment handling.
  // A failure keeps whatever engine there was; a failed installation is tried again later.
  void switch_model(const SelectedModel& wanted, bool reload) {
    const auto& [model, path] = wanted;
    bool installed_now = false;
    if (install_ && context_.models && !context_.models->is_model_installed(model)) {
      log::info(kPipelineLog, "model {} not present; downloading to {}", model.name, path.string());
      context_.control->set_model_status({ModelState::Downloading, {}});
      if (auto installed = context_.models->install_model(model); !installed) {
        log::error(kPipelineLog, "model download failed: {}", installed.error().what());
        failed(Failure::Install, fmt::format("{} could not be downloaded: {}", model.name, installed.error().what()));
        return;
      }
      log::info(kPipelineLog, "model downloaded");
      installed_now = true;
    }
    context_.control->set_model_status({ModelState::Loading, {}});
    // A model new to this process (changed to, or installed just now) is tried before it is taken.
    auto loaded = bring_into_use(model, path, reload || installed_now);
    if (!loaded) {
      if (reload) {
        log::error(kPipelineLog, "model reload failed ({}): {}", path.string(), loaded.error().what());
        // The model still in use stays selected, here and in the settings.
        if (in_use_ && context_.control->revert_model(path, in_use_->model, in_use_->path) && context_.models) {
          context_.models->switch_refused(model, in_use_->model, loaded.error());
        }
      } else {
        log::error(kPipelineLog, "transcriber: backend unavailable (model: {}); chunks will be empty", path.string());
        log::error(kPipelineLog, "{}", loaded.error().what());
      }
      failed(Failure::Load, fmt::format("{} could not be loaded: {}", model.name, loaded.error().what()));
      return;
    }
    handler_->set_engine(std::move(*loaded));
    retry_delay_ = {};
    context_.control->set_model_status({ModelState::Ready, {}});
    if (reload) {
      handler_->drop_held();
      context_.control->clear_speed_samples();
      log::info(kPipelineLog, "transcription model reloaded: {}", path.string());
    }
  }

  static std::optional<std::chrono::steady_clock::time_point> earliest(
      std::optional<std::chrono::steady_clock::time_point> a, std::optional<std::chrono::steady_clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  // Lines the transcripts folder refused are tried again every few seconds, speech or not, and
  // the page hears at once that they cannot be saved, and again once they are.
  void check_saving() {
    std::optional<std::string> problem = context_.store->write_unsaved_lines();
    context_.control->set_save_problem(problem);
    unsaved_at_.reset();
    if (problem) unsaved_at_ = options_.clock->monotonic() + options_.unsaved_retry;
  }

  void failed(Failure failure, std::string why) {
    // A download may work later (the network comes back); a file that does not load stays broken
    // until the model changes. The next try is set before the status tells of the failure.
    if (failure == Failure::Install) {
      retry_delay_ = retry_delay_.count() == 0 ? options_.install_retry_first
                                               : std::min(retry_delay_ * 2, options_.install_retry_max);
      retry_at_ = options_.clock->monotonic() + retry_delay_;
      log::warn(kPipelineLog, "trying the model download again in {} s",
                std::chrono::duration_cast<std::chrono::seconds>(retry_delay_).count());
    }
    if (handler_->has_engine()) why += "; the previous model goes on transcribing";
    context_.control->set_model_status({ModelState::Failed, why});
  }

  // Every switch of model comes through here: a model new to this process is tried in a child
  // process first (what would crash the engine crashes the child), then loaded here behind the
  // timing wrapper.
  Result<std::unique_ptr<SpeechEngine>> bring_into_use(const Model& model, const std::filesystem::path& path,
                                                       bool try_first) {
    if (try_first && context_.models) TRY_VOID(context_.models->try_model(model, path));
    TRY(auto engine, options_.load_engine(model.engine, path));
    // The engine holds the record's flag, and the record outlives the engine (the context holds it).
    engine->stop_on(context_.control->stop_flag());
    in_use_ = SelectedModel{model, path};
    return std::make_unique<TimedEngine>(std::move(engine), context_.control, *options_.clock);
  }

  PipelineContext context_;
  const PipelineOptions& options_;
  std::optional<SegmentHandler> handler_;
  bool install_ = false;
  // The model whose engine transcribes.
  std::optional<SelectedModel> in_use_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::chrono::milliseconds retry_delay_{0};
  std::optional<std::chrono::steady_clock::time_point> unsaved_at_;
};

Result<void> run(capture::ChunkReceiver receiver, PipelineContext context, PipelineOptions options,
                 const SelectedModel& first, bool install) {
  if (!options.load_engine) {
    options.load_engine = [](Engine engine, const std::filesystem::path& path) { return quorvel::load_engine(engine, path); };
  }
  // Detection starts before the engine loads, so no audio waits in the mixed channel meanwhile.
  auto driver = new_driver(options);
  if (!driver) {
    log::error(kPipelineLog, "{}", driver.error().what());
    return fail(driver.error());
  }
  SegmentQueue queue(static_cast<std::size_t>(options.segment_queue_capacity.count()) * 16000);
  Result<void> detection;
  std::thread detector([&, receiver = std::move(receiver), driver = std::move(*driver)]() mutable {
    name_thread("transcriber-vad");
    detection = detect_speech(std::move(receiver), std::move(driver), queue, *context.control, options);
    if (!detection) log::error(kPipelineLog, "{}", detection.error().what());
    queue.close();
  });

  // A model change wakes the transcription thread as it waits for segments.
  context.control->set_wake([&queue] { queue.wake(); });
  SegmentTranscriber transcription(context, options);
  transcription.start(first, install);
  transcription.run(queue);
  context.control->set_wake(nullptr);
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
  auto first = selected_now(*context.control);
  return run(std::move(receiver), std::move(context), std::move(options), first, false);
}

Result<void> run_transcriber_bootstrap(capture::ChunkReceiver receiver, PipelineContext context,
                                       PipelineOptions options) {
  auto first = selected_now(*context.control);
  return run(std::move(receiver), std::move(context), std::move(options), first, true);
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
      (void)run(std::move(receiver), std::move(context), std::move(options), first, true);
    });
    return std::make_unique<TranscriberThread>(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    return failf("failed to start the transcriber thread: {}", e.what());
  }
}

}  // namespace quorvel
