#pragma once
// The one door from the page into the backend. The table fixes every command's name and whether
// it runs at once on the UI thread (synchronous) or as a task of the shell's runtime
// (asynchronous); each command family registers the handlers of its commands. A call for a name
// outside the table, or for a command whose handler no family has registered, is not taken, and
// the shell answers "Command {} not found".
//
// A handler reads what it needs from its Call, in its own order: the application handle, the
// managed state, then its named arguments. The first input that fails answers the call with its
// text and nothing of the handler runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "settings/config_patch.h"
#include "models/model_commands.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/shell.h"

namespace quorvel::commands {

enum class Mode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// Every command of the program, family by family.
std::span<const CommandInfo> command_table();
std::optional<Mode> command_mode(std::string_view name);

// The invalid-argument text of the shell: "invalid args `{key}` for command `{command}`: {why}".
Error invalid_args(std::string_view key, std::string_view command, std::string_view why);

// Readers of argument values: each checks the JSON form strictly.
Result<void> read_arg(const json::Json& v, std::string& out);
Result<void> read_arg(const json::Json& v, bool& out);
Result<void> read_arg(const json::Json& v, std::uint64_t& out);
Result<void> read_arg(const json::Json& v, std::int64_t& out);
Result<void> read_arg(const json::Json& v, std::vector<std::string>& out);
Result<void> read_arg(const json::Json& v, ConfigPatch& out);
Result<void> read_arg(const json::Json& v, DownloadSource& out);
// Optional arguments: a missing key or null is absent.
template <typename T>
Result<void> read_arg(const json::Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  TRY_VOID(read_arg(v, inner));
  out = std::move(inner);
  return {};
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Call {
 public:
  Call(std::shared_ptr<platform::Shell> app, std::string command, platform::Payload payload)
      : app_(std::move(app)), command_(std::move(command)), payload_(std::move(payload)) {}

  const std::shared_ptr<platform::Shell>& app() const { return app_; }
  const std::string& command() const { return command_; }

  // The state of type S that start-up gave the shell to manage.
  template <typename S>
  Result<std::shared_ptr<S>> state(std::string_view field = "state") const {
    auto s = app_ ? app_->try_state<S>() : nullptr;
    if (!s) {
      return failf("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                   field, command_);
    }
    return s;
  }

  // The argument's JSON value as sent, or nullptr.
  const json::Json* raw_arg(std::string_view key) const {
    const auto* args = std::get_if<json::Json>(&payload_);
    if (args == nullptr || !args->is_object()) return nullptr;
    auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
  }

  // The named argument `key` read as T.
  template <typename T>
  Result<T> arg(std::string_view key) const {
    if (std::holds_alternative<platform::RawBytes>(payload_)) {
      return fail(invalid_args(key, command_,
                               fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key)));
    }
    const json::Json* value = raw_arg(key);
    if (value == nullptr) {
      if constexpr (IsOptional<T>::value) {
        return T{};
      } else {
        return fail(invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key)));
      }
    }
    T out{};
    if (auto read = read_arg(*value, out); !read) return fail(invalid_args(key, command_, read.error().what()));
    return out;
  }

 private:
  std::shared_ptr<platform::Shell> app_;
  std::string command_;
  platform::Payload payload_;
};

// A handler answers a JSON value (null for none) or an error, whose top-level sentence becomes
// the rejection text.
using Handler = std::function<Result<json::Json>(Call&)>;

class Dispatch {
 public:
  // Registers the handler of a command of the table; a name outside it is a programming error.
  void add(std::string_view name, Handler handler);
  // The same for an asynchronous command whose handler waits on the network, a browser or the
  // disk: it runs on the runtime's blocking pool, so that it never holds one of the few workers
  // the other asynchronous commands need.
  void add_blocking(std::string_view name, Handler handler);
  bool registered(std::string_view name) const;
  // The commands of the table that have no handler yet.
  std::vector<std::string_view> unregistered() const;

  // The shell's invoke handler: takes the call when its command has a handler, and answers it
  // now (synchronous) or from a runtime task (asynchronous).
  bool invoke(const std::shared_ptr<platform::Shell>& app, platform::Invocation& call) const;

 private:
  struct Entry {
    Mode mode;
    std::shared_ptr<const Handler> handler;
    bool blocking = false;
  };
  std::map<std::string, Entry, std::less<>> handlers_;
};

// Runs a handler for one call and answers it.
void answer_call(const Handler& handler, Call& call, const platform::Responder& responder);

}  // namespace quorvel::commands
