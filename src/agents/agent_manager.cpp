#include "agents/agent_manager.h"

#include <fmt/format.h>

#include "agents/acp_message.h"
#include "agents/handlers.h"
#include "common/events.h"
#include "common/log.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::string_view kAgentManagerLog = "quorvel_lib::agents";

}  // namespace

AgentManager::AgentManager(Links links) : links_(std::move(links)), catalog_(links_.catalog) {
  if (links_.clock == nullptr) links_.clock = &system_clock();
}

AgentManager::~AgentManager() {
  std::map<Key, LiveSession> sessions;
  {
    std::lock_guard lock(registry_mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [key, s] : sessions) close_channel(*s.cells);
  std::map<std::uint64_t, std::thread> running;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    running.swap(threads_);
    finished.swap(finished_);
  }
  for (auto& [gen, t] : running) t.join();
  for (auto& t : finished) t.join();
}

Result<fs::path> AgentManager::agents_dir() const {
  if (!links_.data_dir) return fail("resolve app data dir");
  auto dir = links_.data_dir();
  if (!dir) return fail(Error("resolve app data dir", dir.error()));
  return *dir / "agents";
}

void AgentManager::close_channel(SessionCells& cells) {
  {
    std::lock_guard lock(cells.inbox_mutex);
    cells.channel_closed = true;
  }
  cells.inbox_ready.notify_all();
}

void AgentManager::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void AgentManager::spawn_session(SessionLaunch launch, fs::path log_path) {
  spawn(std::move(launch), std::move(log_path), true);
}

bool AgentManager::spawn_session_unless_live(SessionLaunch launch, fs::path log_path) {
  return spawn(std::move(launch), std::move(log_path), false);
}

bool AgentManager::spawn(SessionLaunch launch, fs::path log_path, bool replace) {
  reap_finished();
  auto cells = std::make_shared<SessionCells>();
  std::uint64_t generation = 0;
  std::shared_ptr<SessionCells> replaced;
  {
    std::lock_guard lock(registry_mutex_);
    const Key key{launch.span_id, launch.session_id};
    if (!replace && sessions_.contains(key)) return false;
    generation = next_generation_++;
    auto& slot = sessions_[key];
    replaced = slot.cells;
    slot = LiveSession{launch.agent.id, launch.name, cells, generation};
  }
  if (replaced) close_channel(*replaced);
  {
    std::lock_guard lock(cells->state_mutex);
    cells->state = SessionState::Starting;
  }
  send_update(launch.span_id, launch.session_id, event_time_text(links_.clock->local_now()),
              status_event(SessionState::Starting, std::nullopt));
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return true;
  threads_[generation] = std::thread([this, launch = std::move(launch), log_path = std::move(log_path), cells,
                                      generation]() mutable {
    pthread_setname_np(pthread_self(), "agent-session");
    session_task(std::move(launch), std::move(log_path), std::move(cells), generation);
    std::lock_guard done(threads_mutex_);
    if (auto it = threads_.find(generation); it != threads_.end()) {
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
    }
  });
  return true;
}

namespace {

// Runs the session's protocol exchange until it ends; the agent is ended before this returns.
Result<void> run_session(AgentManager& manager, const SessionLaunch& launch, SessionEvents& events,
                         const std::shared_ptr<SessionCells>& cells) {
  const std::string& span = launch.span_id;
  const std::string& session = launch.session_id;
  auto tail = std::make_shared<StderrTail>();
  AgentLaunch agent = agent_command(launch.agent, tail);
  std::atomic<bool> replaying{false};
  const fs::path root(launch.cwd);

  ClientHandlers handlers;
  handlers.notification = [&](const std::string& method, const Json& params) {
    if (method != "session/update" || replaying.load()) return;
    const Json* update = AcpField(params)["update"].json();
    if (update == nullptr) return;
    auto event = session_update_event(*update, launch.cwd);
    if (!event) return;
    if ((*event)["type"] == "session_info") {
      manager.apply_agent_title(events, span, session, (*event)["name"].get<std::string>());
      return;
    }
    events.emit(*event, true);
    std::lock_guard lock(cells->state_mutex);
    cells->state = SessionState::Running;
  };
  handlers.text_chunk = [&](bool thought, std::string text) {
    if (replaying.load()) return;
    events.emit_chunk(thought ? "thought_chunk" : "message_chunk", std::move(text));
    std::lock_guard lock(cells->state_mutex);
    cells->state = SessionState::Running;
  };
  handlers.request = [&](const std::string& method, const Json& params) -> RpcResult {
    if (method == "session/request_permission") return permission_outcome(params);
    if (method == "fs/read_text_file") return read_text_file(params, root);
    if (method == "fs/write_text_file") {
      auto written = write_text_file(params, root, true);
      if (!written) return std::unexpected(written.error());
      events.emit(write_file_event(*AcpField(params)["path"].text()), true);
      return Json(nullptr);
    }
    return std::unexpected(RpcError{-32601, "Method not found", std::nullopt, false});
  };
  handlers.flush = [&] { events.flush(); };
  auto on_end = [cells](std::optional<std::string> error) {
    {
      std::lock_guard lock(cells->inbox_mutex);
      cells->connection_end = std::move(error);
    }
    cells->inbox_ready.notify_all();
  };

  auto connection = AcpConnection::start(agent, std::move(handlers), on_end);
  if (!connection) return fail(connection.error());
  // Ends the agent (input closed, SIGTERM, SIGKILL after the grace period) before the handlers go,
  // however the driver ends.
  struct Closer {
    AcpConnection& c;
    ~Closer() { c.close(); }
  } closer{**connection};
  return session_driver(DriverArgs{connection->get(), &events, &launch, cells, tail, &replaying});
}

}  // namespace

void AgentManager::session_task(SessionLaunch launch, fs::path log_path, std::shared_ptr<SessionCells> cells,
                                std::uint64_t generation) {
  const std::string& span = launch.span_id;
  const std::string& session = launch.session_id;
  SessionEvents events(*this, log_path, span, session);
  Result<void> run;
  try {
    run = run_session(*this, launch, events, cells);
  } catch (const std::exception& e) {
    // A fault of ours in this session ends the session, nothing else.
    run = failf("the session failed: {}", e.what());
  }
  if (!run) {
    log::warn(kAgentManagerLog, "agent session for span {} failed: {}", span, run.error().what());
    events.set_state(*cells, SessionState::Error, run.error().what());
  }
  {
    std::lock_guard lock(registry_mutex_);
    auto it = sessions_.find(Key{span, session});
    if (it != sessions_.end() && it->second.generation == generation) sessions_.erase(it);
  }
  events.set_state(*cells, SessionState::Dead, std::nullopt);
}

bool AgentManager::send_session_command(const std::string& span_id, const std::string& session_id,
                                        SessionCommand command) {
  std::shared_ptr<SessionCells> cells;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = sessions_.find(Key{span_id, session_id});
    if (it == sessions_.end()) return false;
    cells = it->second.cells;
    std::lock_guard inbox(cells->inbox_mutex);
    if (cells->channel_closed || cells->commands.size() >= SessionCells::kChannelCapacity) return false;
    cells->commands.push_back(std::move(command));
  }
  cells->inbox_ready.notify_all();
  return true;
}

std::optional<AgentManager::Status> AgentManager::session_status(const std::string& span_id,
                                                                 const std::string& session_id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(Key{span_id, session_id});
  if (it == sessions_.end()) return std::nullopt;
  std::lock_guard state(it->second.cells->state_mutex);
  return Status{it->second.agent_id, it->second.cells->state};
}

std::vector<std::string> AgentManager::session_queue(const std::string& span_id, const std::string& session_id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(Key{span_id, session_id});
  if (it == sessions_.end()) return {};
  std::lock_guard queue(it->second.cells->queue_mutex);
  return it->second.cells->queue;
}

void AgentManager::set_live_session_name(const std::string& span_id, const std::string& session_id,
                                         const std::string& name) {
  std::lock_guard lock(registry_mutex_);
  auto it = sessions_.find(Key{span_id, session_id});
  if (it != sessions_.end()) it->second.name = name;
}

void AgentManager::remove_session(const std::string& span_id, const std::string& session_id) {
  std::shared_ptr<SessionCells> cells;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = sessions_.find(Key{span_id, session_id});
    if (it == sessions_.end()) return;
    cells = it->second.cells;
    sessions_.erase(it);
  }
  close_channel(*cells);
}

std::vector<std::string> AgentManager::live_sessions(const std::string& span_id) const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> ids;
  for (const auto& [key, s] : sessions_) {
    if (key.first == span_id) ids.push_back(key.second);
  }
  return ids;
}

void AgentManager::send_update(const std::string& span_id, const std::string& session_id, const std::string& at,
                               const Json& event) {
  if (auto sink = links_.events.lock()) (void)sink->emit(event::kAgentUpdate, agent_update(span_id, session_id, at, event));
}

void AgentManager::apply_agent_title(SessionEvents& events, const std::string& span_id, const std::string& session_id,
                                     const std::string& title) {
  // Lines still held belong before the meta line, as they came before the title.
  events.flush();
  // Appended, never rewritten: a title costs one line however long the log has grown.
  auto updated = update_log_meta(events.log_path(), [&](const Meta& meta) -> std::optional<Meta> {
    if (meta.name_source == NameSource::Template || meta.name_source == NameSource::User) return std::nullopt;
    if (meta.name_source == NameSource::Agent && meta.name == title) return std::nullopt;
    Meta next = meta;
    next.name = title;
    next.name_source = NameSource::Agent;
    return next;
  });
  if (!updated) {
    log::warn(kAgentManagerLog, "agent title for span {} not persisted: {}", span_id, updated.error().what());
    return;
  }
  if (*updated != MetaUpdate::Appended) return;
  set_live_session_name(span_id, session_id, title);
  events.emit(session_info_event(title), false);
}

// --- SessionEvents ---------------------------------------------------------------------------

namespace {

bool is_chunk(const Json& event) {
  const auto type = AcpField(event)["type"].text();
  return type == "message_chunk" || type == "thought_chunk";
}

}  // namespace

SessionEvents::SessionEvents(AgentManager& manager, fs::path log_path, std::string span_id, std::string session_id)
    : manager_(manager),
      log_path_(std::move(log_path)),
      span_id_(std::move(span_id)),
      session_id_(std::move(session_id)),
      log_(log_path_) {}

SessionEvents::~SessionEvents() { flush(); }

void SessionEvents::emit(const Json& event, bool record) {
  if (record && is_chunk(event)) {
    emit_chunk(event["type"].get_ref<const std::string&>(), event["text"].get<std::string>());
    return;
  }
  std::lock_guard lock(mutex_);
  flush_locked();
  send_locked(event, record, event_time_text(manager_.clock().local_now()));
}

void SessionEvents::emit_chunk(std::string_view type, std::string text) {
  std::lock_guard lock(mutex_);
  if (held_chunk_ && (*held_chunk_)["type"] == type) {
    (*held_chunk_)["text"].get_ref<std::string&>() += text;
    return;
  }
  flush_locked();
  held_chunk_ = Json{{"type", type}, {"text", std::move(text)}};
  held_at_ = event_time_text(manager_.clock().local_now());
}

void SessionEvents::send_locked(const Json& event, bool record, const std::string& at) {
  if (record) {
    Json line = event;
    line["at"] = at;
    if (auto appended = log_.append(json::compact(line) + '\n'); !appended) {
      log::warn(kAgentManagerLog, "agent log append failed: {}", appended.error().what());
    }
  }
  manager_.send_update(span_id_, session_id_, at, event);
}

void SessionEvents::flush_locked() {
  if (!held_chunk_) return;
  Json chunk = std::move(*held_chunk_);
  held_chunk_.reset();
  send_locked(chunk, true, held_at_);
}

void SessionEvents::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void SessionEvents::set_state(SessionCells& cells, SessionState state, const std::optional<std::string>& error) {
  {
    std::lock_guard lock(cells.state_mutex);
    cells.state = state;
  }
  emit(status_event(state, error), state == SessionState::Error);
}

}  // namespace quorvel::agents
