// The protocol exchange of one live session (see agent_manager.h).

#include <fmt/format.h>

#include "agents/acp_message.h"
#include "agents/agent_manager.h"
#include "agents/prompt.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel::agents {

namespace {

using json::Json;

constexpr std::string_view kSessionDriverLog = "quorvel_lib::agents::session";

Error rpc_failure(const RpcError& e) { return Error(acp_error_text(e)); }

class Driver {
 public:
  explicit Driver(const DriverArgs& a) : a_(a), launch_(*a.launch), cells_(*a.cells) {}

  Result<void> run() {
    TRY(auto init, call("initialize", initialize_params()));
    if (!init) return {};
    Json servers = Json::array();
    const AcpField caps = AcpField(*init)["agentCapabilities"];
    if (launch_.mcp_url && caps["mcpCapabilities"]["http"].flag()) {
      servers.push_back(Json{{"type", "http"}, {"name", "quorvel"}, {"url", *launch_.mcp_url}, {"headers", Json::array()}});
    }
    bool resumed = false;
    if (launch_.acp_session_id && caps["loadSession"].flag()) {
      a_.replaying->store(true);
      auto loaded = call("session/load", Json{{"sessionId", *launch_.acp_session_id}, {"cwd", launch_.cwd},
                                              {"mcpServers", servers}});
      a_.replaying->store(false);
      TRY(auto answer, std::move(loaded));
      if (!answer) return {};
      agent_session_ = *launch_.acp_session_id;
      resumed = true;
    } else {
      TRY(auto answer, call("session/new", Json{{"cwd", launch_.cwd}, {"mcpServers", servers}}));
      if (!answer) return {};
      if (auto id = AcpField(*answer)["sessionId"].text()) agent_session_ = std::string(*id);
    }
    write_meta();
    if (launch_.first_prompt && !resumed) {
      const auto& fp = *launch_.first_prompt;
      emit(text_event("user_message", fp.prompt), true);
      send_prompt(prompt_blocks(fp.prompt, fp.meeting, fp.transcript, launch_.span_id));
      set_state(SessionState::Running, std::nullopt);
    } else {
      set_state(SessionState::Idle, std::nullopt);
    }
    return loop();
  }

 private:
  enum class Wake { Answer, End, Command, Closed };

  // Waits for the answer to the request sent last, or for the session to end meanwhile (nothing).
  Result<std::optional<Json>> call(std::string method, Json params) {
    std::string name = method;
    a_.connection->request(std::move(method), std::move(params), answer_slot());
    std::unique_lock lock(cells_.inbox_mutex);
    while (true) {
      if (cells_.answer) {
        RpcResult r = std::move(*cells_.answer);
        cells_.answer.reset();
        if (!r) return fail(rpc_failure(r.error()));
        return std::optional<Json>(std::move(*r));
      }
      // Set-up waits only for its answer, but Stop and the channel's end still end the session.
      bool stop = cells_.channel_closed;
      for (const auto& c : cells_.commands) stop = stop || c.kind == SessionCommand::Kind::Stop;
      if (stop) return std::optional<Json>();
      cells_.inbox_ready.wait(lock);
    }
  }

  AcpConnection::Done answer_slot() {
    return [cells = a_.cells](RpcResult r) {
      {
        std::lock_guard lock(cells->inbox_mutex);
        cells->answer = std::move(r);
      }
      cells->inbox_ready.notify_all();
    };
  }

  void write_meta() {
    const auto& log_path = a_.events->log_path();
    if (path_exists(log_path)) return;
    Meta meta{launch_.agent.id, launch_.name, launch_.name_source, launch_.template_id, launch_.cwd,
              launch_.first_prompt ? launch_.first_prompt->prompt : std::string(), agent_session_};
    if (auto created = create_session_log(log_path, meta); !created) {
      log::warn(kSessionDriverLog, "agent log meta write failed: {}", created.error().what());
    }
  }

  void emit(const Json& event, bool record) { a_.events->emit(event, record); }
  void set_state(SessionState state, const std::optional<std::string>& error) {
    a_.events->set_state(cells_, state, error);
  }
  void send_prompt(Json blocks) {
    turn_pending_ = true;
    a_.connection->request("session/prompt", Json{{"sessionId", agent_session_.value_or("")}, {"prompt", std::move(blocks)}},
                           answer_slot());
  }
  static Json text_block(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

  std::vector<std::string> take_queue() {
    std::lock_guard lock(cells_.queue_mutex);
    return std::exchange(cells_.queue, {});
  }

  Result<void> loop() {
    while (true) {
      std::unique_lock lock(cells_.inbox_mutex);
      cells_.inbox_ready.wait(lock, [&] {
        return (turn_pending_ && cells_.answer) || cells_.connection_end || !cells_.commands.empty() ||
               cells_.channel_closed;
      });
      if (turn_pending_ && cells_.answer && !cells_.answer->has_value() && cells_.answer->error().connection_lost) {
        // The turn ends with the connection, which tells why.
        cells_.answer.reset();
        continue;
      }
      if (turn_pending_ && cells_.answer) {
        RpcResult answer = std::move(*cells_.answer);
        cells_.answer.reset();
        lock.unlock();
        turn_ended(answer);
      } else if (cells_.connection_end) {
        std::optional<std::string> error = *cells_.connection_end;
        lock.unlock();
        connection_ended(error);
        return {};
      } else if (!cells_.commands.empty()) {
        SessionCommand command = std::move(cells_.commands.front());
        cells_.commands.pop_front();
        lock.unlock();
        if (command.kind == SessionCommand::Kind::Stop) return {};
        TRY_VOID(handle(command));
      } else {
        return {};  // the channel closed: the registry entry is gone
      }
    }
  }

  void turn_ended(const RpcResult& answer) {
    turn_pending_ = false;
    bool abnormal = !answer || cancel_requested_;
    cancel_requested_ = false;
    std::optional<std::string> error;
    if (!answer) error = displayed_error(answer.error());
    std::unique_lock queue(cells_.queue_mutex);
    if (abnormal && !cells_.queue.empty()) {
      auto dropped = std::exchange(cells_.queue, {});
      queue.unlock();
      emit(queue_cleared_event(dropped), false);
      set_state(error ? SessionState::Error : SessionState::Idle, error);
    } else if (!cells_.queue.empty()) {
      std::string next = cells_.queue.front();
      cells_.queue.erase(cells_.queue.begin());
      queue.unlock();
      emit(text_event("user_message", next), true);
      set_state(SessionState::Running, std::nullopt);
      send_prompt(text_block(next));
    } else {
      queue.unlock();
      set_state(error ? SessionState::Error : SessionState::Idle, error);
    }
  }

  Result<void> handle(const SessionCommand& command) {
    switch (command.kind) {
      case SessionCommand::Kind::Prompt:
        if (turn_pending_) {
          std::lock_guard queue(cells_.queue_mutex);
          cells_.queue.push_back(command.text);
        } else {
          std::lock_guard queue(cells_.queue_mutex);
          emit(text_event("user_message", command.text), true);
          set_state(SessionState::Running, std::nullopt);
          send_prompt(text_block(command.text));
        }
        return {};
      case SessionCommand::Kind::Cancel:
        if (!turn_pending_) return {};
        cancel_requested_ = true;
        return a_.connection->notify("session/cancel", Json{{"sessionId", agent_session_.value_or("")}});
      case SessionCommand::Kind::Stop:
        return {};
    }
    return {};
  }

  void connection_ended(const std::optional<std::string>& error) {
    std::optional<std::string> message =
        turn_pending_ ? turn_end_error(error, true, a_.tail->lines()) : error;
    if (auto dropped = take_queue(); !dropped.empty()) emit(queue_cleared_event(dropped), false);
    if (message) {
      log::warn(kSessionDriverLog, "agent session {} ended unexpectedly: {}", launch_.session_id, *message);
      set_state(SessionState::Error, message);
    }
  }

  const DriverArgs& a_;
  const SessionLaunch& launch_;
  SessionCells& cells_;
  std::optional<std::string> agent_session_;
  bool turn_pending_ = false;
  bool cancel_requested_ = false;
};

}  // namespace

Json initialize_params() {
  return Json{{"protocolVersion", 1},
              {"clientCapabilities",
               Json{{"fs", Json{{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}}};
}

std::optional<std::string> turn_end_error(const std::optional<std::string>& connection_error, bool during_turn,
                                          const std::vector<std::string>& lines) {
  if (connection_error) return connection_error;
  if (!during_turn) return std::nullopt;
  std::string text = "the agent exited before finishing the turn";
  for (const auto& l : lines) text += "\n" + l;
  return text;
}

Result<void> session_driver(const DriverArgs& args) { return Driver(args).run(); }

}  // namespace quorvel::agents
