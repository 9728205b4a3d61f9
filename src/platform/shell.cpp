#include "platform/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel::platform {

namespace {
constexpr std::string_view kShellLog = "quorvel_lib::shell";

bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}
}  // namespace

Responder::Responder(Answer answer) : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
}

void Responder::answer(bool ok, std::string text) const {
  if (!state_) return;
  Answer answer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    answer = std::move(state_->answer);
  }
  if (answer) answer(ok, std::move(text));
}

void Responder::resolve(const json::Json& value) const { answer(true, json::compact(value)); }

void Responder::reject(std::string text) const { answer(false, std::move(text)); }

Responder Responder::watched(std::function<void(bool ok, const std::string& text)> watch) const {
  return Responder([inner = *this, watch = std::move(watch)](bool ok, std::string text) {
    watch(ok, text);
    inner.answer(ok, std::move(text));
  });
}

class WireLog {
 public:
  // None unless QUORVEL_WIRE_LOG names a file; one that cannot be opened is a warning.
  static std::shared_ptr<WireLog> from_environment() {
    const char* path = std::getenv("QUORVEL_WIRE_LOG");
    if (path == nullptr || *path == '\0') return nullptr;
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      log::warn(kShellLog, "could not open the wire log {}: {}", path, std::strerror(errno));
      return nullptr;
    }
    return std::make_shared<WireLog>(std::move(fd));
  }
  explicit WireLog(UniqueFd fd) : fd_(std::move(fd)) {}

  void answer(std::string_view cmd, bool ok, const std::string& text) {
    write(ok ? fmt::format(R"({{"cmd":{},"ok":{}}})", json::Json(cmd).dump(), text)
             : fmt::format(R"({{"cmd":{},"err":{}}})", json::Json(cmd).dump(), json::Json(text).dump()));
  }
  void event(std::string_view name, const std::string& payload) {
    write(fmt::format(R"({{"event":{},"payload":{}}})", json::Json(name).dump(), payload));
  }

 private:
  // O_APPEND and one write a line: lines from several threads never interleave.
  void write(std::string line) {
    line += '\n';
    if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      log::warn(kShellLog, "could not write the wire log: {}", std::strerror(errno));
    }
  }
  UniqueFd fd_;
};

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

void Window::on_window_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

bool Window::fire(WindowEvent& event) {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (auto& handler : handlers) handler(event);
  return event.prevent_close;
}

Result<void> check_event_name(std::string_view name) {
  for (char c : name) {
    if (!event_name_char(c)) {
      return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
  }
  return {};
}

Shell::Shell(AsyncRuntime::Options runtime) : runtime_(runtime), wire_log_(WireLog::from_environment()) {}

Shell::~Shell() {
  // Tasks and blocking steps may use the managed state: they end before it goes.
  runtime_.shutdown();
}

void Shell::add_plugin(std::string name) {
  std::lock_guard lock(state_mutex_);
  plugins_.push_back(std::move(name));
}

std::vector<std::string> Shell::plugins() const {
  std::lock_guard lock(state_mutex_);
  return plugins_;
}

void Shell::set_setup(std::function<void()> setup) { setup_ = std::move(setup); }

void Shell::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

void Shell::set_plugin_handler(InvokeHandler handler) { plugin_handler_ = std::move(handler); }

Result<void> Shell::send_channel(std::int64_t channel, std::uint64_t index, const json::Json& message, bool end) {
  json::Json m{{"type", "channel"}, {"channel", channel}, {"index", index}};
  if (end) {
    m["end"] = true;
  } else {
    m["message"] = message;
  }
  return deliver_message(json::compact(m));
}

Result<void> Shell::deliver_message(std::string) { return fail("this shell carries no channels"); }

Result<void> Shell::emit(std::string_view name, const json::Json& payload) {
  TRY_VOID(check_event_name(name));
  dispatch_shell_event(name, payload);
  if (wire_log_) wire_log_->event(name, json::compact(payload));
  return deliver(name, payload);
}

void Shell::listen(std::string event, std::function<void(const json::Json&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::move(handler));
}

bool Shell::has_listener(std::string_view event) const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.find(event) != listeners_.end();
}

void Shell::trigger_shell_event(std::string event, json::Json payload) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post([weak, event = std::move(event), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->dispatch_shell_event(event, payload);
  });
}

void Shell::dispatch_shell_event(std::string_view event, const json::Json& payload) {
  std::vector<std::function<void(const json::Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [begin, end] = listeners_.equal_range(event);
    for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  }
  for (auto& handler : handlers) handler(payload);
}

void Shell::run_setup() {
  auto setup = std::move(setup_);
  setup_ = nullptr;
  if (setup) setup();
}

void Shell::handle_invoke(Invocation call) {
  if (wire_log_) {
    call.responder = call.responder.watched([log = wire_log_, cmd = call.command](bool ok, const std::string& text) {
      log->answer(cmd, ok, text);
    });
  }
  if (call.command.starts_with("plugin:")) {
    // The page is the window "main"; a plugin command runs only when the grant names it.
    if (auto allowed = context_.grant.check(call.command, "main"); !allowed) {
      call.responder.reject(allowed.error().message());
      return;
    }
    if (plugin_handler_ && plugin_handler_(call)) return;
    handle_plugin(call);
    return;
  }
  if (invoke_handler_ && invoke_handler_(call)) return;
  call.responder.reject(fmt::format("Command {} not found", call.command));
}

// The plugin commands the page uses; every other plugin command is unknown.
void Shell::handle_plugin(Invocation& call) {
  const std::string& cmd = call.command;
  const json::Json* args = std::get_if<json::Json>(&call.payload);
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A call without its text argument is refused in the invalid-argument form of the page's API.
  auto required_text = [&](std::string_view key, std::string_view command) {
    auto value = text_arg(key);
    if (!value) {
      call.responder.reject(
          fmt::format("invalid args `{}` for command `{}`: missing required key {}", key, command, key));
    }
    return value;
  };
  auto answer = [&](Result<void> done) {
    if (done) {
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(done.error().message());
    }
  };
  if (cmd == "plugin:app|version") {
    call.responder.resolve(context_.version);
  } else if (cmd == "plugin:opener|open_url") {
    if (auto url = required_text("url", "open_url")) {
      if (!ui::PageGrant::opener_allows(*url)) {
        call.responder.reject(ui::PageGrant::opener_refusal(*url).message());
      } else {
        answer(open_url(*url));
      }
    }
  } else if (cmd == "plugin:clipboard-manager|write_text") {
    if (auto text = required_text("text", "write_text")) answer(write_clipboard(std::move(*text)));
  } else if (cmd == "plugin:updater|check") {
    // No updater is installed in this shell, so there is no feed to check.
    call.responder.resolve(nullptr);
  } else if (cmd == "plugin:resources|close") {
    call.responder.resolve(nullptr);
  } else if (cmd == "plugin:process|restart") {
    call.responder.resolve(nullptr);
    log::info(kShellLog, "restart asked for; ending the event loop");
    exit(0);
  } else {
    call.responder.reject(fmt::format("Command {} not found", cmd));
  }
}

}  // namespace quorvel::platform
