// The agent commands: start, steer, resume, rename, inspect and delete coding-agent sessions
// that work on a span, open what they wrote, and list the agents and their catalogue.

#include <sys/stat.h>

#include <algorithm>

#include "agents/agent_manager.h"
#include "agents/handlers.h"
#include "agents/prompt.h"
#include "app/app_state.h"
#include "commands/commands.h"
#include "common/log.h"
#include "common/unicode_text.h"

namespace quorvel::commands {

namespace {

using json::Json;
namespace fs = std::filesystem;
using agents::SessionCommand;

constexpr std::string_view kAgentsLog = "quorvel_lib::commands::agents";
constexpr std::string_view kRestartPrompt = "Continue working on this meeting.";

// Ids from the page become file names: they must have their own grammar first.
Result<void> check_ids(const std::string& span_id, const std::optional<std::string>& session_id = std::nullopt) {
  if (!agents::is_span_id(span_id)) return failf("invalid span id: {}", span_id);
  if (session_id && !agents::is_session_id(*session_id)) return failf("invalid session id: {}", *session_id);
  return {};
}

struct SessionArgs {
  std::shared_ptr<AppState> state;
  std::string span_id;
  std::string session_id;
};

Result<SessionArgs> session_args(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto span, call.arg<std::string>("spanId"));
  TRY(auto session, call.arg<std::string>("sessionId"));
  TRY_VOID(check_ids(span, session));
  return SessionArgs{state, span, session};
}

Result<fs::path> log_path(AppState& state, const std::string& span, const std::string& session) {
  TRY(auto dir, state.agents->agents_dir());
  return agents::agent_log_path(dir, span, session);
}

std::string mcp_url(const Config& config) { return fmt::format("http://127.0.0.1:{}/mcp", config.mcp_port); }

Result<SpanWithLines> span_with_lines(AppState& state, const std::string& span_id) {
  TRY(auto span, state.store->get_span(span_id));
  if (!span) return failf("unknown span: {}", span_id);
  return std::move(*span);
}

void push_recent_cwd(std::vector<std::string>& list, const std::string& cwd) {
  if (cwd.empty()) return;
  std::erase(list, cwd);
  list.insert(list.begin(), cwd);
  if (list.size() > 8) list.resize(8);
}

Result<Json> agent_start(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto span_id, call.arg<std::string>("spanId"));
  TRY(auto name, call.arg<std::string>("name"));
  TRY(auto agent_id, call.arg<std::string>("agentId"));
  TRY(auto cwd, call.arg<std::string>("cwd"));
  TRY(auto prompt, call.arg<std::string>("prompt"));
  TRY(auto template_id, call.arg<std::optional<std::string>>("templateId"));
  TRY_VOID(check_ids(span_id));
  // Agents are told their folder over the protocol, which wants it absolute and there.
  if (!fs::path(cwd).is_absolute()) return failf("the working folder must be an absolute path: {}", cwd);
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return failf("the working folder does not exist: {}", cwd);
  TRY(auto span, span_with_lines(*state, span_id));
  std::optional<AgentDef> agent;
  std::string url;
  {
    std::lock_guard lock(state->config_mutex);
    agent = agents::resolve_agent(state->config, agent_id);
    url = mcp_url(state->config);
  }
  if (!agent) return failf("unknown agent: {}", agent_id);
  std::string excerpt = agents::transcript_excerpt(span);
  std::string session_id = agents::new_session_id(state->agents->clock());
  TRY(auto path, log_path(*state, span_id, session_id));
  if (state->usage) state->usage->bump_agent_session(agent->id);
  agents::SessionLaunch launch;
  launch.span_id = span_id;
  launch.session_id = session_id;
  launch.agent = *agent;
  launch.name = name;
  launch.cwd = cwd;
  launch.template_id = template_id;
  launch.mcp_url = url;
  launch.first_prompt = agents::FirstPrompt{prompt, span.span.title, std::move(excerpt)};
  launch.name_source = template_id ? agents::NameSource::Template : agents::NameSource::Auto;
  state->agents->spawn_session(std::move(launch), path);
  {
    std::lock_guard lock(state->config_mutex);
    state->config.last_agent_id = agent_id;
    state->config.last_cwd = cwd;
    push_recent_cwd(state->config.recent_cwds, cwd);
    if (auto saved = save_config(state->config, state->data_dir); !saved) {
      log::warn(kAgentsLog, "saving composer defaults failed: {}", saved.error().what());
    }
  }
  return Json(session_id);
}

Result<Json> send(Call& call, SessionCommand::Kind kind, bool must_take) {
  TRY(auto a, session_args(call));
  std::string text;
  if (kind == SessionCommand::Kind::Prompt) {
    TRY(text, call.arg<std::string>("text"));
  }
  bool taken = a.state->agents->send_session_command(a.span_id, a.session_id, SessionCommand{kind, std::move(text)});
  if (must_take && !taken) return fail("no live agent session");
  return Json(nullptr);
}

constexpr std::string_view kStillRunning = "the agent session is still running";

// The commands that read a session's log (restart, rename, view) run on the blocking pool: a log
// may be long, and the UI thread never waits for one.
Result<Json> agent_restart(Call& call) {
  TRY(auto a, session_args(call));
  auto& state = *a.state;
  if (state.agents->session_status(a.span_id, a.session_id)) return fail(std::string(kStillRunning));
  TRY(auto path, log_path(state, a.span_id, a.session_id));
  TRY(auto found, agents::current_log_meta(path));
  if (!found) return fail("no previous agent session");
  const agents::Meta& meta = *found;
  Config config = state.config_copy();
  auto agent = agents::resolve_agent(config, meta.agent_id);
  if (!agent) return failf("unknown agent: {}", meta.agent_id);
  TRY(auto span, span_with_lines(state, a.span_id));
  std::string prompt = meta.prompt.empty() ? std::string(kRestartPrompt) : meta.prompt;
  if (meta.template_id) {
    for (const auto& t : config.agent_templates) {
      if (t.id == *meta.template_id) {
        prompt = t.instructions;
        break;
      }
    }
  }
  if (!fs::path(meta.cwd).is_absolute()) return failf("the working folder must be an absolute path: {}", meta.cwd);
  agents::SessionLaunch launch;
  launch.span_id = a.span_id;
  launch.session_id = a.session_id;
  launch.agent = *agent;
  launch.name = meta.name;
  launch.cwd = meta.cwd;
  launch.template_id = meta.template_id;
  launch.mcp_url = mcp_url(config);
  launch.first_prompt = agents::FirstPrompt{prompt, span.span.title, agents::transcript_excerpt(span)};
  launch.acp_session_id = meta.acp_session_id;
  launch.name_source = meta.name_source;
  if (!state.agents->spawn_session_unless_live(std::move(launch), path)) return fail(std::string(kStillRunning));
  return Json(nullptr);
}

Result<Json> agent_rename(Call& call) {
  TRY(auto a, session_args(call));
  TRY(auto raw, call.arg<std::string>("name"));
  std::string name(trim_white_space(raw));
  if (name.empty()) return fail("session name cannot be empty");
  TRY(auto path, log_path(*a.state, a.span_id, a.session_id));
  TRY(auto updated, agents::update_log_meta(path, [&](const agents::Meta& meta) {
        agents::Meta next = meta;
        next.name = name;
        next.name_source = agents::NameSource::User;
        return std::optional<agents::Meta>(std::move(next));
      }));
  if (updated == agents::MetaUpdate::NoMeta) return fail("no such agent session");
  a.state->agents->set_live_session_name(a.span_id, a.session_id, name);
  return Json(nullptr);
}

Result<Json> agent_delete(Call& call) {
  TRY(auto a, session_args(call));
  a.state->agents->send_session_command(a.span_id, a.session_id, SessionCommand{SessionCommand::Kind::Stop, ""});
  a.state->agents->remove_session(a.span_id, a.session_id);
  TRY(auto path, log_path(*a.state, a.span_id, a.session_id));
  TRY_VOID(agents::delete_log_file(path));
  a.state->agents->summaries().forget(path);
  return Json(nullptr);
}

// A page of the session's history at a time, the latest first: `before` (the `earlier` of the
// page shown) asks for the one before it.
Result<Json> agent_session(Call& call) {
  TRY(auto a, session_args(call));
  TRY(auto before, call.arg<std::optional<std::uint64_t>>("before"));
  TRY(auto path, log_path(*a.state, a.span_id, a.session_id));
  auto live = a.state->agents->session_status(a.span_id, a.session_id);
  TRY(auto meta, agents::current_log_meta(path));
  TRY(auto page, agents::read_log_page(path, before));
  if (!live && !meta && page.events.empty() && !before) return fail("no such agent session");
  Json agent_id = live ? Json(live->agent_id) : meta ? Json(meta->agent_id) : Json(nullptr);
  return Json{{"status", agents::state_name(live ? live->state : agents::SessionState::Dead)},
              {"agent_id", std::move(agent_id)},
              {"name", meta ? meta->name : std::string()},
              {"events", std::move(page.events)},
              {"queue", a.state->agents->session_queue(a.span_id, a.session_id)},
              {"can_resume", meta && meta->acp_session_id.has_value()},
              {"cwd", meta ? Json(meta->cwd) : Json(nullptr)},
              {"earlier", page.earlier ? Json(*page.earlier) : Json(nullptr)}};
}

Result<Json> span_rows(AppState& state, const std::string& span_id) {
  TRY(auto dir, state.agents->agents_dir());
  auto ids = agents::list_span_sessions(dir, span_id, state.agents->clock());
  for (auto& live : state.agents->live_sessions(span_id)) {
    if (std::find(ids.begin(), ids.end(), live) == ids.end()) ids.push_back(std::move(live));
  }
  std::sort(ids.begin(), ids.end());
  Json rows = Json::array();
  for (const auto& id : ids) {
    auto summary = state.agents->summaries().read(agents::agent_log_path(dir, span_id, id));
    auto live = state.agents->session_status(span_id, id);
    rows.push_back(Json{{"id", id},
                        {"name", summary.meta ? summary.meta->name : std::string()},
                        {"status", agents::state_name(live ? live->state : agents::SessionState::Dead)},
                        {"outputs", *summary.outputs}});
  }
  return rows;
}

// Listings read every log of a span: they run on the blocking pool, never on the UI thread.
template <typename F>
Result<Json> off_the_ui(Call& call, F work) {
  auto answer = call.app()->runtime().run_blocking(std::move(work));
  if (!answer) return fail(std::move(answer.error()));
  if (!*answer) return fail(std::move(answer->error()));
  return std::move(**answer);
}

Result<Json> agent_sessions(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto span_id, call.arg<std::string>("spanId"));
  TRY_VOID(check_ids(span_id));
  return off_the_ui(call, [state, span_id] { return span_rows(*state, span_id); });
}

Result<Json> agent_span_summaries(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto span_ids, call.arg<std::vector<std::string>>("spanIds"));
  for (const auto& id : span_ids) TRY_VOID(check_ids(id));
  return off_the_ui(call, [state, span_ids]() -> Result<Json> {
    Json out = Json::object();
    for (const auto& id : span_ids) {
      TRY(auto rows, span_rows(*state, id));
      if (!rows.empty()) out[id] = Json{{"sessions", std::move(rows)}};
    }
    return out;
  });
}

// A path the page asks to open must be one a session recorded as its output, inside that
// session's folder (an agent may name any path as its output), and not a program.
Result<fs::path> recorded_output(AppState& state, const std::string& path) {
  TRY(auto dir, state.agents->agents_dir());
  std::error_code ec;
  bool outside = false;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().ends_with(".agent.jsonl")) continue;
    auto log = state.agents->summaries().read(it->path());
    if (std::find(log.outputs->begin(), log.outputs->end(), path) == log.outputs->end()) continue;
    if (!log.meta || !agents::lies_in_folder(path, log.meta->cwd)) {
      outside = true;
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failf("file no longer exists: {}", path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) return failf("Quorvel won't open a program: {}", path);
    return fs::path(path);
  }
  if (outside) return failf("Quorvel won't open a file outside the agent's working folder: {}", path);
  return failf("not an output of an agent session: {}", path);
}

Result<Json> agent_open_output(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto path, call.arg<std::string>("path"));
  TRY(auto file, recorded_output(*state, path));
  TRY_VOID(call.app()->open_path(file));
  return Json(nullptr);
}

Result<Json> agent_reveal_output(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto path, call.arg<std::string>("path"));
  TRY(auto file, recorded_output(*state, path));
  TRY_VOID(call.app()->reveal_item_in_dir(file));
  return Json(nullptr);
}

Result<Json> list_agents(Call& call) {
  TRY(auto state, call.state<AppState>());
  std::lock_guard lock(state->config_mutex);
  return agents::list_agents(state->config.agents);
}

Result<Json> agents_catalog(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto refresh, call.arg<bool>("refresh"));
  auto catalog = refresh ? state->agents->catalog().refresh(std::chrono::nanoseconds(0)) : state->agents->catalog().ensure();
  if (!catalog) return fail("agent detection is unavailable");
  return agents::to_json(*catalog);
}

}  // namespace

void register_agent_commands(Dispatch& dispatch) {
  dispatch.add("agent_start", agent_start);
  dispatch.add("agent_prompt", [](Call& c) { return send(c, SessionCommand::Kind::Prompt, true); });
  dispatch.add("agent_cancel", [](Call& c) { return send(c, SessionCommand::Kind::Cancel, false); });
  dispatch.add("agent_stop", [](Call& c) { return send(c, SessionCommand::Kind::Stop, false); });
  dispatch.add_blocking("agent_restart", agent_restart);
  dispatch.add_blocking("agent_rename", agent_rename);
  dispatch.add("agent_delete", agent_delete);
  dispatch.add_blocking("agent_session", agent_session);
  dispatch.add("agent_sessions", agent_sessions);
  dispatch.add("agent_span_summaries", agent_span_summaries);
  dispatch.add("agent_open_output", agent_open_output);
  dispatch.add("agent_reveal_output", agent_reveal_output);
  dispatch.add("list_agents", list_agents);
  dispatch.add("agents_catalog", agents_catalog);
}

}  // namespace quorvel::commands
