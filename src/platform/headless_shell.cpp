#include "platform/headless_shell.h"

#include <cstdlib>

#include "common/log.h"
#include "platform/browser.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

class HeadlessShell::HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, int width, int height)
      : label_(std::move(label)), width_(width), height_(height) {}
  const std::string& label() const override { return label_; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void unminimize() override {}
  void set_focus() override {}
  bool visible() const override { return visible_; }
  std::optional<WindowGeometry> geometry() const override { return WindowGeometry{0, 0, width_, height_, false}; }

 private:
  std::string label_;
  int width_;
  int height_;
  std::atomic<bool> visible_{true};
};

Result<std::vector<DialogAnswer>> parse_dialog_answers(std::string_view text) {
  TRY(json::Json list, json::parse_strict(text));
  if (!list.is_array()) return fail("dialog answers must be a JSON array");
  std::vector<DialogAnswer> answers;
  for (const auto& item : list) {
    if (item.is_null()) {
      answers.push_back({DialogAnswer::Kind::Cancelled, {}});
    } else if (item.is_string()) {
      answers.push_back({DialogAnswer::Kind::Chosen, item.get<std::string>()});
    } else if (item.is_object() && item.contains("error") && item["error"].is_string()) {
      answers.push_back({DialogAnswer::Kind::Failed, item["error"].get<std::string>()});
    } else {
      return failf("a dialog answer is a path, null or {{\"error\": text}}, not {}", json::compact(item));
    }
  }
  return answers;
}

HeadlessShell::HeadlessShell(HeadlessOptions options)
    : Shell(options.runtime), options_(std::move(options)) {}

HeadlessShell::~HeadlessShell() = default;

Result<void> HeadlessShell::build(const AppContext& context) {
  if (context.windows.empty()) return fail("the application context has no window");
  context_ = context;
  return {};
}

int HeadlessShell::run(std::function<void(RunEvent)> on_run_event) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    loop_thread_ = std::this_thread::get_id();
    for (const auto& config : context_.windows) {
      windows_.push_back(std::make_shared<HeadlessWindow>(config.label, config.width, config.height));
    }
  }
  if (on_run_event) on_run_event(RunEvent::Ready);
  run_setup();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_requested_ || !tasks_.empty(); });
      if (exit_requested_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  if (on_run_event) {
    on_run_event(RunEvent::ExitRequested);
    on_run_event(RunEvent::Exit);
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  tasks_.clear();
  return exit_code_;
}

bool HeadlessShell::running() const {
  std::lock_guard lock(mutex_);
  return running_ && !exit_requested_;
}

bool HeadlessShell::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  wake_.notify_all();
}

void HeadlessShell::invoke_from_page(Invocation call) {
  auto shared = std::make_shared<Invocation>(std::move(call));
  post([this, shared] { handle_invoke(std::move(*shared)); });
}

bool HeadlessShell::request_close(std::string_view label) {
  std::shared_ptr<HeadlessWindow> target;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_) {
      if (w->label() == label) target = w;
    }
  }
  if (!target) return false;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  if (target->fire(event)) return true;
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  target->fire(destroyed);
  std::lock_guard lock(mutex_);
  std::erase(windows_, target);
  return false;
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

bool HeadlessShell::listening(std::string_view name) const {
  if (!options_.on_event) return false;
  return !options_.listening || options_.listening(name);
}

Result<void> HeadlessShell::deliver(std::string_view name, const json::Json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.empty()) return fail("no window is open");
  }
  if (listening(name)) options_.on_event(name, json::compact(payload));
  return {};
}

Result<void> HeadlessShell::deliver_message(std::string message) {
  if (options_.on_message) options_.on_message(message);
  return {};
}

Result<std::optional<fs::path>> HeadlessShell::next_dialog_answer() {
  DialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    if (next_answer_ < options_.dialog_answers.size()) answer = options_.dialog_answers[next_answer_++];
  }
  switch (answer.kind) {
    case DialogAnswer::Kind::Chosen:
      return std::optional<fs::path>(answer.text);
    case DialogAnswer::Kind::Failed:
      // A dialog that breaks down ends its task without an answer.
      throw std::runtime_error(answer.text);
    case DialogAnswer::Kind::Cancelled:
      break;
  }
  return std::optional<fs::path>();
}

Result<std::optional<fs::path>> HeadlessShell::pick_folder() {
  report("pick_folder", "");
  return next_dialog_answer();
}

Result<std::optional<fs::path>> HeadlessShell::pick_file(std::string filter_name,
                                                         std::vector<std::string> extensions) {
  std::string filter = filter_name;
  for (const auto& e : extensions) filter += " *." + e;
  report("pick_file", filter);
  return next_dialog_answer();
}

void HeadlessShell::report(std::string_view action, const std::string& target) {
  if (options_.on_action) options_.on_action(action, target);
}

Result<void> HeadlessShell::open_url(std::string_view url) {
  report("open_url", std::string(url));
  // A test that plays the browser names its command; without one nothing is opened.
  if (const char* browser = std::getenv("QUORVEL_BROWSER"); browser != nullptr && *browser != '\0') {
    return open_in_browser(url);
  }
  return {};
}

Result<void> HeadlessShell::open_path(const fs::path& path) {
  report("open_path", path.string());
  return {};
}

Result<void> HeadlessShell::reveal_item_in_dir(const fs::path& path) {
  report("reveal", path.string());
  return {};
}

Result<void> HeadlessShell::write_clipboard(std::string text) {
  report("clipboard", text);
  return {};
}

Result<void> HeadlessShell::set_theme(std::optional<Theme> theme) {
  report("theme", !theme ? "system" : *theme == Theme::Dark ? "dark" : "light");
  return {};
}

}  // namespace quorvel::platform
