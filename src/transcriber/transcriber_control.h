#pragma once
// The running transcriber's shared control record: through it the settings change the language and
// the speech model, the capture side asks for a fresh start of voice activity detection, and the
// timing wrapper records how fast the engine runs.
//
// Each field has its own guard and no code path holds two of them at once, except set_model and
// revert_model, which take the model path's lock and then the engine's.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/event_sink.h"
#include "common/time_text.h"
#include "models/model.h"
#include "models/speed_result.h"

namespace quorvel {

struct SpeedSample {
  Nanos audio{0};
  Nanos processing{0};
};

// Where the transcriber stands with the selected model.
enum class ModelState { Starting, Downloading, Loading, Ready, Failed };

struct ModelStatus {
  ModelState state = ModelState::Starting;
  // Failed: why, as one sentence for the user.
  std::string error;
};

class TranscriberControl {
 public:
  TranscriberControl(std::string language, Model model, std::filesystem::path model_path);

  // Stores a changed language setting text and asks for a fresh start of detection.
  void set_language(std::string text);
  // Stores a changed model and asks for a reload; the same engine and path change nothing.
  void set_model(Model model, std::filesystem::path path);
  // After a failed switch to the model at `refused`, puts back the model still in use, unless
  // another change has come since; asks for no reload. True when it put it back.
  bool revert_model(const std::filesystem::path& refused, Model kept, std::filesystem::path kept_path);

  std::string language() const;
  Engine engine() const;
  // The selected model's record, for installing it when it is missing.
  Model model() const;
  std::filesystem::path current_model_path() const;

  // Called, outside the record's locks, whenever set_model asks for a reload and on the stop
  // request: a transcription thread that waits for work wakes up to serve it. Empty: nobody to wake.
  void set_wake(std::function<void()> wake);

  // What the transcriber does with the model; a failure, and the recovery from one, reach the page
  // as "status:changed" (with the error's text, then without it).
  void set_model_status(ModelStatus status);
  ModelStatus model_status() const;
  // The failure's text while the model cannot be used.
  std::optional<std::string> model_error() const;

  // Why lines are kept in memory instead of their day files (the transcripts folder refuses
  // writes), as one sentence for the user; reaches the page like a model failure, and so does the
  // recovery. Nothing while every line is written.
  void set_save_problem(std::optional<std::string> problem);
  std::optional<std::string> save_problem() const;

  // Raised by set_language and by the capture side when recording starts or stops.
  void request_reset() { reset_requested_.store(true); }
  // Read-and-clear; several raises before one take count as one.
  bool take_reset() { return reset_requested_.exchange(false); }
  bool take_reload() { return reload_requested_.exchange(false); }
  // Raised once, when the program quits: the pipeline ends after the segment in hand, which an
  // engine that can give up midway (whisper.cpp) gives up. Wakes a transcription thread that waits
  // for work, like set_model.
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(); }
  // The flag itself, for an engine that can give up a call midway; it lives as long as the record.
  const std::atomic<bool>* stop_flag() const { return &stop_requested_; }

  void set_event_sink(std::shared_ptr<EventSink> sink);

  // One timed engine call: kept in the recent samples (the newest ones covering at least 120 s of
  // audio), added to the total, and reported as "transcription:speed" through the event sink.
  SpeedResult record_speed(Nanos audio, Nanos processing);
  // The figures over the recent samples; nothing before the first call.
  std::optional<SpeedResult> current_speed() const;
  Nanos transcribed_total() const;
  void clear_speed_samples();

 private:
  void wake();
  void emit_status(const std::optional<std::string>& error);

  mutable std::shared_mutex language_mutex_;
  std::string language_;
  mutable std::shared_mutex engine_mutex_;
  Model model_;
  mutable std::shared_mutex path_mutex_;
  std::filesystem::path model_path_;

  mutable std::mutex speed_mutex_;
  std::deque<SpeedSample> speed_samples_;
  mutable std::mutex sink_mutex_;
  std::shared_ptr<EventSink> event_sink_;
  mutable std::mutex total_mutex_;
  Nanos transcribed_total_{0};

  mutable std::mutex status_mutex_;
  ModelStatus model_status_;
  std::optional<std::string> save_problem_;
  std::mutex wake_mutex_;
  std::function<void()> wake_;

  std::atomic<bool> reset_requested_{false};
  std::atomic<bool> reload_requested_{false};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace quorvel
