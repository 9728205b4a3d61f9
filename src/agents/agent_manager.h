#pragma once
// The registry of live agent sessions and the services every session uses: time-stamped events
// to the page (`agent:update`) and to the session log, state changes, titles the agent reports.
//
// Each live session runs on a thread of its own that the manager owns; the destructor stops
// every session (the agent is ended with its process group) and joins the threads. A session
// is keyed by (span id, session id); a restarted session under the same key gets a new
// generation, so the old session's end never removes the new one.
//
// Lock order: the registry lock, then a session's queue cell, then its state cell. No lock is
// held across a wait, a file operation or an emit.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/acp_connection.h"
#include "agents/catalog.h"
#include "agents/defs.h"
#include "agents/events.h"
#include "agents/log_summaries.h"
#include "agents/session_log.h"
#include "common/clock.h"
#include "common/event_sink.h"

namespace quorvel::agents {

struct FirstPrompt {
  std::string prompt;
  std::string meeting;
  std::string transcript;
};

struct SessionLaunch {
  std::string span_id;
  std::string session_id;
  AgentDef agent;
  std::string name;
  std::string cwd;
  std::optional<std::string> template_id;
  std::optional<std::string> mcp_url;
  std::optional<FirstPrompt> first_prompt;
  std::optional<std::string> acp_session_id;
  NameSource name_source = NameSource::Auto;
};

struct SessionCommand {
  enum class Kind { Prompt, Cancel, Stop };
  Kind kind;
  std::string text;
};

// What a session's driver, its protocol handlers and the registry share.
struct SessionCells {
  static constexpr std::size_t kChannelCapacity = 16;
  // The command channel and the driver's inbox: commands, the pending request's answer and the
  // connection's end, all behind one lock so the driver can wait for the first of them.
  std::mutex inbox_mutex;
  std::condition_variable inbox_ready;
  std::deque<SessionCommand> commands;
  bool channel_closed = false;
  std::optional<RpcResult> answer;
  std::optional<std::optional<std::string>> connection_end;

  mutable std::mutex state_mutex;
  SessionState state = SessionState::Starting;
  mutable std::mutex queue_mutex;
  std::vector<std::string> queue;
};

class AgentManager;

// The events of one live session on their way to the page and to its log (emit_agent_update for
// the session), through a log file kept open. Chunks of the agent's answer or thoughts that arrive
// one after another are held and joined into one event, which goes out before any other event and
// at flush(): the connection calls it before anything whose order it shares (the agent's requests,
// the answers to ours) and whenever it has handed on all it read. So the page's text and the log's
// are the agent's text, in order, in fewer pieces.
//
// Any thread may emit; one lock keeps the events in order.
class SessionEvents {
 public:
  SessionEvents(AgentManager& manager, std::filesystem::path log_path, std::string span_id, std::string session_id);
  // Flushes.
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  const std::filesystem::path& log_path() const { return log_path_; }
  // Stamps the event, sends it to the page and, when `record`, to the log.
  void emit(const json::Json& event, bool record);
  // emit() of a recorded message_chunk or thought_chunk with that text.
  void emit_chunk(std::string_view type, std::string text);
  // Stores the state and emits a status event, recorded only for an error.
  void set_state(SessionCells& cells, SessionState state, const std::optional<std::string>& error);
  void flush();

 private:
  void send_locked(const json::Json& event, bool record, const std::string& at);
  void flush_locked();

  AgentManager& manager_;
  const std::filesystem::path log_path_;
  const std::string span_id_;
  const std::string session_id_;
  std::mutex mutex_;
  // A chunk event being added to, with the time of its first piece.
  std::optional<json::Json> held_chunk_;
  std::string held_at_;
  LogAppender log_;
};

class AgentManager {
 public:
  struct Links {
    std::weak_ptr<EventSink> events;
    // The application data folder; the session logs live in its `agents` folder.
    std::function<Result<std::filesystem::path>()> data_dir;
    const Clock* clock = &system_clock();
    CatalogCache::Links catalog;
  };
  explicit AgentManager(Links links);
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  CatalogCache& catalog() { return catalog_; }
  // What the listings show of each session log, kept between listings.
  LogSummaries& summaries() { return summaries_; }
  const Clock& clock() const { return *links_.clock; }
  // The data folder joined with `agents`, or "resolve app data dir" with the cause.
  Result<std::filesystem::path> agents_dir() const;

  // Registers the session (replacing one under the same key), emits `status` starting and
  // starts its thread. A failure of the agent later shows as the session's error state.
  void spawn_session(SessionLaunch launch, std::filesystem::path log_path);
  // The same, unless a session is live under the key: then nothing happens and the answer is false.
  bool spawn_session_unless_live(SessionLaunch launch, std::filesystem::path log_path);
  // False when no session is live under the key, or its channel is full or closed.
  bool send_session_command(const std::string& span_id, const std::string& session_id, SessionCommand command);
  struct Status {
    std::string agent_id;
    SessionState state;
  };
  std::optional<Status> session_status(const std::string& span_id, const std::string& session_id) const;
  std::vector<std::string> session_queue(const std::string& span_id, const std::string& session_id) const;
  void set_live_session_name(const std::string& span_id, const std::string& session_id, const std::string& name);
  void remove_session(const std::string& span_id, const std::string& session_id);
  // The ids of the span's live sessions.
  std::vector<std::string> live_sessions(const std::string& span_id) const;

  // Session services.
  // Sends an `agent:update` to the page; the event, stamped with `at`.
  void send_update(const std::string& span_id, const std::string& session_id, const std::string& at,
                   const json::Json& event);
  // Takes a title the agent reported, unless the session's name came from the user or a template.
  void apply_agent_title(SessionEvents& events, const std::string& span_id, const std::string& session_id,
                         const std::string& title);

 private:
  using Key = std::pair<std::string, std::string>;
  struct LiveSession {
    std::string agent_id;
    std::string name;
    std::shared_ptr<SessionCells> cells;
    std::uint64_t generation = 0;
  };
  bool spawn(SessionLaunch launch, std::filesystem::path log_path, bool replace);
  void session_task(SessionLaunch launch, std::filesystem::path log_path, std::shared_ptr<SessionCells> cells,
                    std::uint64_t generation);
  static void close_channel(SessionCells& cells);
  void reap_finished();

  Links links_;
  CatalogCache catalog_;
  LogSummaries summaries_;
  mutable std::mutex registry_mutex_;
  std::map<Key, LiveSession> sessions_;
  std::uint64_t next_generation_ = 1;

  std::mutex threads_mutex_;
  bool stopping_ = false;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
};

// The session's protocol exchange, run on the session's thread while the connection lives:
// opens or resumes the agent's session, writes the log's meta line, runs the prompts turn by
// turn with a queue, and ends on Stop, a closed channel or the connection's end.
struct DriverArgs {
  AcpConnection* connection;
  SessionEvents* events;
  const SessionLaunch* launch;
  std::shared_ptr<SessionCells> cells;
  std::shared_ptr<StderrTail> tail;
  // Set while a session/load is pending: the history the agent replays is already logged.
  std::atomic<bool>* replaying;
};
Result<void> session_driver(const DriverArgs& args);

// The message of a connection that ended: its error text, or during a turn the standard
// sentence with the agent's last standard-error lines.
std::optional<std::string> turn_end_error(const std::optional<std::string>& connection_error, bool during_turn,
                                          const std::vector<std::string>& lines);

// The `initialize` parameters every connection sends.
json::Json initialize_params();

}  // namespace quorvel::agents
