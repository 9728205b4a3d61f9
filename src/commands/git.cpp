// The git commands: the transcripts folder's repository, starting one, and its remotes. The git
// work runs on the blocking pool; every command answers the overview taken after its change.

#include "agents/defs.h"
#include "app/app_state.h"
#include "commands/commands.h"
#include "git_sync/git_info.h"

namespace quorvel::commands {

namespace {

using json::Json;
namespace fs = std::filesystem;

// The agents a conflict hand-off may use: the ready built-in agents in catalogue order, then the
// custom agents of the settings; the automatic choice is the one an agent run picks when none is
// named. Fails when no catalogue can be had.
Result<git::AgentChoices> agent_choices(AppState& state) {
  std::optional<agents::AgentCatalog> catalog;
  if (state.agents) catalog = state.agents->catalog().ensure();
  if (!catalog) return fail("agent detection is unavailable");
  std::lock_guard lock(state.config_mutex);
  git::AgentChoices choices;
  for (const auto& entry : catalog->entries) {
    if (entry.readiness.level == agents::ReadinessLevel::Ready) {
      choices.agents.push_back(git::AgentChoice{std::string(entry.id), std::string(entry.name)});
    }
  }
  for (const auto& agent : state.config.agents) choices.agents.push_back(git::AgentChoice{agent.id, agent.name});
  if (auto picked = agents::pick_agent(state.config, catalog->entries, std::nullopt)) choices.auto_agent = picked->id;
  return choices;
}

// Runs `step(folder, engine, choices)` on the blocking pool, with the agents (a catalogue not yet
// probed starts agent programs) looked up there too.
template <typename Step>
Result<Json> run_git_step(Call& call, Step step) {
  TRY(auto state, call.state<AppState>());
  // The overview travels as text: the blocking pool hands back one value, and the error's causes
  // must reach the page in the long form. The step holds the state weakly: its closure may outlive
  // this call, and the state's last owner must not let go of it on the pool.
  auto ran = call.app()->runtime().run_blocking(
      [step = std::move(step), weak = std::weak_ptr<AppState>(state)]() -> Result<std::string> {
        auto s = weak.lock();
        if (!s) return fail("Quorvel is quitting");
        auto choices = agent_choices(*s);
        if (!choices) return fail(choices.error().what());
        auto answer = step(s->store->storage_location(), s->git_sync.get(), *choices);
        return answer ? Result<std::string>(json::compact(*answer)) : Result<std::string>(fail(answer.error().what()));
      });
  if (!ran) return fail(ran.error().what());
  if (!*ran) return fail(ran->error());
  return json::parse_strict(**ran);
}

Result<Json> git_info(Call& call) { return run_git_step(call, git::git_info_blocking); }

Result<Json> git_init(Call& call) {
  TRY(auto state, call.state<AppState>());
  std::weak_ptr<usage::Usage> usage = state->usage;
  return run_git_step(call, [usage](const fs::path& folder, const git::GitSyncEngine* engine,
                                    const git::AgentChoices& choices) -> Result<Json> {
    TRY(Json overview, git::git_init_blocking(folder, engine, choices));
    if (auto u = usage.lock(); u && u->sharing()) u->record_event(usage::Event{"git_initialized", {}});
    return overview;
  });
}

Result<Json> git_remote_add(Call& call) {
  TRY(auto name, call.arg<std::string>("name"));
  TRY(auto url, call.arg<std::string>("url"));
  return run_git_step(call, [name, url](const fs::path& folder, const git::GitSyncEngine* engine,
                                        const git::AgentChoices& choices) {
    return git::git_remote_add_blocking(name, url, folder, engine, choices);
  });
}

Result<Json> git_remote_set_url(Call& call) {
  TRY(auto name, call.arg<std::string>("name"));
  TRY(auto url, call.arg<std::string>("url"));
  return run_git_step(call, [name, url](const fs::path& folder, const git::GitSyncEngine* engine,
                                        const git::AgentChoices& choices) {
    return git::git_remote_set_url_blocking(name, url, folder, engine, choices);
  });
}

Result<Json> git_remote_remove(Call& call) {
  TRY(auto name, call.arg<std::string>("name"));
  return run_git_step(call, [name](const fs::path& folder, const git::GitSyncEngine* engine,
                                   const git::AgentChoices& choices) {
    return git::git_remote_remove_blocking(name, folder, engine, choices);
  });
}

}  // namespace

void register_git_commands(Dispatch& dispatch) {
  dispatch.add("git_info", git_info);
  dispatch.add("git_init", git_init);
  dispatch.add("git_remote_add", git_remote_add);
  dispatch.add("git_remote_set_url", git_remote_set_url);
  dispatch.add("git_remote_remove", git_remote_remove);
}

}  // namespace quorvel::commands
