#pragma once
// The application shell: the event loop that owns the main thread, the window "main", the bridge
// that carries the page's calls in and named events out, the state it manages for command
// handlers, and the services it offers (dialogs, opener, clipboard). A shared_ptr<Shell> is the
// application handle that handlers and threads hold.
//
// A headless implementation runs everything but the window's pixels (tests, the command harness,
// the browser bridge); the desktop window implements the same interface.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/async_runtime.h"
#include "ui/app_context.h"

namespace quorvel::platform {

// The arguments of a call: an object keyed by the camelCase argument names, or a raw byte payload
// (which no command of the program reads).
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<json::Json, RawBytes>;

// Answers one call of the page exactly once: a JSON value resolves the page's promise, a text
// rejects it. Copies share the call; answers after the first are ignored.
class Responder {
 public:
  // ok: `text` is the value's compact JSON; otherwise it is the rejection text.
  using Answer = std::function<void(bool ok, std::string text)>;
  Responder() = default;
  explicit Responder(Answer answer);
  void resolve(const json::Json& value) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State {
    std::mutex mutex;
    bool answered = false;
    Answer answer;
  };
  void answer(bool ok, std::string text) const;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Payload payload = json::Json::object();
  Responder responder;
};

// The command dispatch installed in the shell: true when it took the call (and will answer it).
using InvokeHandler = std::function<bool(Invocation&)>;

enum class RunEvent { Ready, ExitRequested, Exit };

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind = Kind::CloseRequested;
  // CloseRequested: set by a handler to keep the window open.
  bool prevent_close = false;
};

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool visible() const = 0;
  // Size and place on screen, for the window-state file; none where the window has none.
  virtual std::optional<WindowGeometry> geometry() const { return std::nullopt; }
  // Adds a handler, from any thread; handlers run on the UI thread, in the order they were added.
  void on_window_event(std::function<void(WindowEvent&)> handler);
  // Runs the handlers (the shell, on the UI thread); answers whether one kept a close request from
  // closing the window.
  bool fire(WindowEvent& event);

 private:
  std::mutex handlers_mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

// The built-in application context the shell is built from.
using AppContext = ui::AppContext;

// The colour theme of the application's windows; none follows the desktop's setting.
enum class Theme { Light, Dark };

// The refusal of an event name with other characters than letters, digits, '-', '/', ':', '_'.
Result<void> check_event_name(std::string_view name);

class Shell : public EventSink, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(AsyncRuntime::Options runtime = {});
  ~Shell() override;

  // --- configuration, before the event loop runs -------------------------------------------
  void add_plugin(std::string name);
  std::vector<std::string> plugins() const;
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    managed_[std::type_index(typeid(T))] = std::move(state);
  }
  // The state of that type, or nullptr when none is managed.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Runs once on the UI thread when the loop is ready, after the windows exist.
  void set_setup(std::function<void()> setup);
  void set_invoke_handler(InvokeHandler handler);
  // Plugin commands taken before the shell's own (the updater's); the grant is checked first.
  void set_plugin_handler(InvokeHandler handler);
  // Takes the context; fails when the application cannot be built from it.
  virtual Result<void> build(const AppContext& context) = 0;
  // Runs the event loop on the calling thread until an exit request; answers the exit code.
  virtual int run(std::function<void(RunEvent)> on_run_event) = 0;

  // --- while the loop runs, from any thread ----------------------------------------------------
  // Sends an event to every window: the name is checked, then the payload is delivered.
  Result<void> emit(std::string_view name, const json::Json& payload) override;
  // Listens to an event of the shell itself, such as "deep-link://new-url", or to an event the
  // program emits; the handler runs on the thread that triggers or emits it.
  void listen(std::string event, std::function<void(const json::Json&)> handler);
  // One message of a progress channel the page passed as an argument ({"__channel__": id}); the
  // page puts them in `index` order. `end` closes the channel and carries no message.
  Result<void> send_channel(std::int64_t channel, std::uint64_t index, const json::Json& message, bool end);
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Runs a task on the UI thread.
  virtual void post(std::function<void()> task) = 0;
  // Whether the caller runs on the UI thread.
  virtual bool on_ui_thread() const = 0;
  // An event of the shell itself (for example "deep-link://new-url"), from any thread: its
  // listeners run on the UI thread.
  void trigger_shell_event(std::string event, json::Json payload);
  // Ends the event loop with that code.
  virtual void exit(int code) = 0;
  AsyncRuntime& runtime() { return runtime_; }

  // Dialogs; each blocks its caller until the user closes it, so call them on the blocking pool.
  // No choice answers nothing.
  virtual Result<std::optional<std::filesystem::path>> pick_folder() = 0;
  virtual Result<std::optional<std::filesystem::path>> pick_file(std::string filter_name,
                                                                  std::vector<std::string> extensions) = 0;
  // The opener: a URL in the browser, a file with its default application, a file shown in the
  // file manager.
  virtual Result<void> open_url(std::string_view url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  virtual Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
  virtual Result<void> write_clipboard(std::string text) = 0;
  // The theme of every window, now and for windows opened later; none: follow the desktop.
  virtual Result<void> set_theme(std::optional<Theme> theme) = 0;

  const AppContext& context() const { return context_; }

 protected:
  // Hands the event to the page.
  virtual Result<void> deliver(std::string_view name, const json::Json& payload) = 0;
  // Hands a whole serialised message (a channel's) to the page.
  virtual Result<void> deliver_message(std::string message);
  // A call of the page, on the UI thread: plugin commands go to the plugins, the rest to the
  // invoke handler; a call nobody takes is rejected with "Command {} not found".
  void handle_invoke(Invocation call);
  // Runs the setup step, once.
  void run_setup();
  // Shell events from the outside world, on the UI thread.
  void dispatch_shell_event(std::string_view event, const json::Json& payload);
  // Whether the program itself listens to the event (listen()); any thread.
  bool has_listener(std::string_view event) const;

  AppContext context_;

 private:
  void handle_plugin(Invocation& call);

  AsyncRuntime runtime_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::vector<std::string> plugins_;
  std::function<void()> setup_;
  InvokeHandler invoke_handler_;
  InvokeHandler plugin_handler_;
  mutable std::mutex listeners_mutex_;
  std::multimap<std::string, std::function<void(const json::Json&)>, std::less<>> listeners_;
};

}  // namespace quorvel::platform
