#pragma once
// The shell without a screen: the event loop runs on the thread that calls run(), the window
// "main" exists as state (visible or hidden), calls arrive from whoever plays the page (the
// command harness, the browser bridge, tests) and events leave through one outlet. Dialogs answer
// from a script, and opener and clipboard requests are reported instead of carried out.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace quorvel::platform {

// How a scripted dialog answers: a chosen path, a cancel, or a failure of the dialog itself.
struct DialogAnswer {
  enum class Kind { Chosen, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string text;  // the path, or the failure's text
};

// Reads a JSON array of answers, one per dialog in order: a string is the chosen path, null a
// cancel, {"error": "text"} a dialog that fails with that text.
Result<std::vector<DialogAnswer>> parse_dialog_answers(std::string_view text);

struct HeadlessOptions {
  // Every event for the page, already serialised; called from whichever thread emits.
  std::function<void(std::string_view name, const std::string& payload)> on_event;
  // Which events `on_event` wants; without it, every event when there is an `on_event`.
  std::function<bool(std::string_view name)> listening;
  // Every whole message for the page that is not an event (a channel's), already serialised.
  std::function<void(const std::string& message)> on_message;
  // What the shell was asked to do outside the page ("open_url", "open_path", "reveal",
  // "clipboard", "theme"), with its target; called from the asking thread.
  std::function<void(std::string_view action, const std::string& target)> on_action;
  // Answers of the dialogs, in order; once used up every dialog is cancelled.
  std::vector<DialogAnswer> dialog_answers;
  AsyncRuntime::Options runtime;
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options);
  ~HeadlessShell() override;

  Result<void> build(const AppContext& context) override;
  // Creates the configured windows, runs the setup step, then the posted tasks until exit.
  int run(std::function<void(RunEvent)> on_run_event) override;

  // A call of the page, from any thread; it runs on the UI thread in order of arrival.
  void invoke_from_page(Invocation call);
  // A close request for a window, as the window manager would send it. Answers whether the window
  // is still open afterwards.
  bool request_close(std::string_view label);

  std::shared_ptr<Window> window(std::string_view label) const override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;
  void exit(int code) override;
  bool running() const;

  Result<std::optional<std::filesystem::path>> pick_folder() override;
  Result<std::optional<std::filesystem::path>> pick_file(std::string filter_name,
                                                          std::vector<std::string> extensions) override;
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override;
  Result<void> write_clipboard(std::string text) override;
  Result<void> set_theme(std::optional<Theme> theme) override;

  // Events leave only through `on_event`, and only those it wants.
  bool listening(std::string_view name) const override;

 protected:
  Result<void> deliver(std::string_view name, const json::Json& payload) override;
  Result<void> deliver_message(std::string message) override;

 private:
  class HeadlessWindow;
  Result<std::optional<std::filesystem::path>> next_dialog_answer();
  void report(std::string_view action, const std::string& target);

  HeadlessOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool exit_requested_ = false;
  bool running_ = false;
  std::thread::id loop_thread_;
  int exit_code_ = 0;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::size_t next_answer_ = 0;
};

}  // namespace quorvel::platform
