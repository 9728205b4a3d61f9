#include "transcriber/transcriber_control.h"

namespace quorvel {

namespace {

constexpr Nanos kSpeedWindow = std::chrono::seconds(120);

float seconds_f32(Nanos d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<float>(whole.count()) + static_cast<float>((d - whole).count()) / 1e9f;
}

SpeedResult figures(const std::deque<SpeedSample>& samples) {
  Nanos audio{0}, processing{0};
  for (const SpeedSample& s : samples) {
    audio += s.audio;
    processing += s.processing;
  }
  if (audio == Nanos(0)) return {};
  float a = seconds_f32(audio);
  return {seconds_f32(processing) / a, a, false};
}

}  // namespace

TranscriberControl::TranscriberControl(std::string language, Model model, std::filesystem::path model_path)
    : language_(std::move(language)), model_(std::move(model)), model_path_(std::move(model_path)) {}

void TranscriberControl::set_language(std::string text) {
  std::unique_lock lock(language_mutex_);
  if (text == language_) return;
  language_ = std::move(text);
  reset_requested_.store(true);
}

void TranscriberControl::set_model(Model model, std::filesystem::path path) {
  {
    std::unique_lock path_lock(path_mutex_);
    std::unique_lock engine_lock(engine_mutex_);
    if (model.engine == model_.engine && path == model_path_) return;
    model_ = std::move(model);
    model_path_ = std::move(path);
    reload_requested_.store(true);
  }
  wake();
}

void TranscriberControl::request_stop() {
  stop_requested_.store(true);
  wake();
}

void TranscriberControl::wake() {
  std::lock_guard lock(wake_mutex_);
  if (wake_) wake_();
}

void TranscriberControl::set_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void TranscriberControl::set_model_status(ModelStatus status) {
  bool failed_before = false;
  const bool failed_now = status.state == ModelState::Failed;
  std::string error = status.error;
  {
    std::lock_guard lock(status_mutex_);
    failed_before = model_status_.state == ModelState::Failed;
    if (failed_before && failed_now && model_status_.error == status.error) return;
    model_status_ = std::move(status);
  }
  if (!failed_now && !failed_before) return;
  emit_status(failed_now ? std::optional(error) : std::nullopt);
}

void TranscriberControl::emit_status(const std::optional<std::string>& error) {
  std::lock_guard lock(sink_mutex_);
  // The page reads the status again on this event; without a page there is nobody to tell.
  if (event_sink_) (void)event_sink_->emit("status:changed", error ? json::Json{{"error", *error}} : json::Json::object());
}

void TranscriberControl::set_save_problem(std::optional<std::string> problem) {
  {
    std::lock_guard lock(status_mutex_);
    if (save_problem_ == problem) return;
    save_problem_ = problem;
  }
  emit_status(problem);
}

std::optional<std::string> TranscriberControl::save_problem() const {
  std::lock_guard lock(status_mutex_);
  return save_problem_;
}

ModelStatus TranscriberControl::model_status() const {
  std::lock_guard lock(status_mutex_);
  return model_status_;
}

std::optional<std::string> TranscriberControl::model_error() const {
  std::lock_guard lock(status_mutex_);
  if (model_status_.state != ModelState::Failed) return std::nullopt;
  return model_status_.error;
}

bool TranscriberControl::revert_model(const std::filesystem::path& refused, Model kept, std::filesystem::path kept_path) {
  std::unique_lock path_lock(path_mutex_);
  std::unique_lock engine_lock(engine_mutex_);
  if (model_path_ != refused) return false;
  model_ = std::move(kept);
  model_path_ = std::move(kept_path);
  return true;
}

std::string TranscriberControl::language() const {
  std::shared_lock lock(language_mutex_);
  return language_;
}

Engine TranscriberControl::engine() const {
  std::shared_lock lock(engine_mutex_);
  return model_.engine;
}

Model TranscriberControl::model() const {
  std::shared_lock lock(engine_mutex_);
  return model_;
}

std::filesystem::path TranscriberControl::current_model_path() const {
  std::shared_lock lock(path_mutex_);
  return model_path_;
}

void TranscriberControl::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex_);
  event_sink_ = std::move(sink);
}

SpeedResult TranscriberControl::record_speed(Nanos audio, Nanos processing) {
  SpeedResult result;
  {
    std::lock_guard lock(speed_mutex_);
    speed_samples_.push_back({audio, processing});
    Nanos sum{0};
    for (const SpeedSample& s : speed_samples_) sum += s.audio;
    // The oldest samples go while the rest still cover the window.
    while (!speed_samples_.empty() && sum - speed_samples_.front().audio >= kSpeedWindow) {
      sum -= speed_samples_.front().audio;
      speed_samples_.pop_front();
    }
    result = figures(speed_samples_);
  }
  {
    std::lock_guard lock(total_mutex_);
    transcribed_total_ += audio;
  }
  {
    std::lock_guard lock(sink_mutex_);
    // A speed report that cannot be delivered is not worth a log line.
    if (event_sink_) (void)event_sink_->emit("transcription:speed", to_json(result));
  }
  return result;
}

std::optional<SpeedResult> TranscriberControl::current_speed() const {
  std::lock_guard lock(speed_mutex_);
  SpeedResult result = figures(speed_samples_);
  if (result.audio_secs == 0.0f) return std::nullopt;
  return result;
}

Nanos TranscriberControl::transcribed_total() const {
  std::lock_guard lock(total_mutex_);
  return transcribed_total_;
}

void TranscriberControl::clear_speed_samples() {
  std::lock_guard lock(speed_mutex_);
  speed_samples_.clear();
}

}  // namespace quorvel
