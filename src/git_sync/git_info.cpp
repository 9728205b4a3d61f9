#include "git_sync/git_info.h"

#include <algorithm>
#include <cstdlib>

#include "common/unicode_text.h"
#include "platform/known_folders.h"
#include "store/storage.h"

namespace quorvel::git {
namespace {

using json::Json;
namespace fs = std::filesystem;

// The most commits any push target lacks, as far as the repository knows; a target it has heard
// nothing from lacks them all. Null without a branch or a push target.
Result<Json> unpushed_json(const GitRepo& repo, const std::optional<std::string>& branch, const GitSettings& settings) {
  if (!branch) return Json(nullptr);
  TRY(std::vector<std::string> targets, push_remotes(repo, settings.push));
  if (targets.empty()) return Json(nullptr);
  std::uint64_t most = 0;
  for (const auto& remote : targets) {
    TRY(std::optional<std::uint64_t> unpushed, unpushed_commits(repo, remote, *branch));
    if (!unpushed) {
      auto all = run_in(repo, {"rev-list", "--count", "HEAD", "--"});
      unpushed = all && all->success ? std::strtoull(all->out.c_str(), nullptr, 10) : 0;
    }
    most = std::max(most, *unpushed);
  }
  return Json(most);
}

Result<GitRepo> open_existing(const fs::path& folder) {
  TRY(std::optional<GitRepo> repo, open_repo(folder));
  if (!repo) return failf("{} is not inside a git repository", folder.string());
  return std::move(*repo);
}

}  // namespace

Result<Json> git_info_blocking(const fs::path& folder, const GitSyncEngine* engine, const AgentChoices& choices) {
  std::optional<GitOutcome> last = engine ? engine->last_outcome() : std::nullopt;
  TRY(std::optional<GitRepo> repo, open_repo(folder));
  Json info = nullptr;
  if (repo) {
    TRY(std::optional<std::string> branch, current_branch(*repo));
    TRY(std::vector<std::string> locals, local_branches(*repo));
    TRY(std::vector<Remote> remotes, remotes_with_urls(*repo));
    info = Json::object();
    info["root"] = display_path(fs::path(repo->root), platform::home_dir());
    info["branch"] = branch ? Json(*branch) : Json(nullptr);
    auto main = main_branch(locals, branch);
    info["main_branch"] = main ? Json(*main) : Json(nullptr);
    Json list = Json::array();
    for (const auto& r : remotes) list.push_back(Json{{"name", r.name}, {"url", r.url}});
    info["remotes"] = std::move(list);
    info["top_level"] = repo->root;
    info["enclosing"] = encloses(*repo);
    const GitSettings settings = engine ? engine->settings() : GitSettings{};
    info["sync_on"] = sync_applies(*repo, settings);
    TRY(Json unpushed, unpushed_json(*repo, branch, settings));
    info["unpushed"] = std::move(unpushed);
  }
  Json overview = Json::object();
  overview["repo"] = std::move(info);
  overview["last"] = last ? to_json(*last) : Json(nullptr);
  Json defaults = Json::object();
  defaults["conflict_prompt"] = kDefaultConflictPrompt;
  defaults["messages"] = default_messages_json();
  overview["defaults"] = std::move(defaults);
  Json agents = Json::array();
  for (const auto& a : choices.agents) agents.push_back(Json{{"id", a.id}, {"name", a.name}});
  overview["agents"] = std::move(agents);
  overview["auto_agent"] = choices.auto_agent ? Json(*choices.auto_agent) : Json(nullptr);
  return overview;
}

Result<Json> git_init_blocking(const fs::path& folder, const GitSyncEngine* engine, const AgentChoices& choices) {
  TRY(std::optional<GitRepo> repo, open_repo(folder));
  // A repository of its own is what the user may choose over one that merely encloses the folder.
  if (repo && !encloses(*repo)) return failf("{} is already inside a git repository", folder.string());
  TRY_VOID(run_git_init(folder));
  return git_info_blocking(folder, engine, choices);
}

Result<Json> git_remote_add_blocking(const std::string& name, const std::string& url, const fs::path& folder,
                                     const GitSyncEngine* engine, const AgentChoices& choices) {
  TRY(GitRepo repo, open_existing(folder));
  TRY_VOID(remote_add(repo, std::string(trim_white_space(name)), std::string(trim_white_space(url))));
  return git_info_blocking(folder, engine, choices);
}

Result<Json> git_remote_set_url_blocking(const std::string& name, const std::string& url, const fs::path& folder,
                                         const GitSyncEngine* engine, const AgentChoices& choices) {
  TRY(GitRepo repo, open_existing(folder));
  TRY_VOID(remote_set_url(repo, name, std::string(trim_white_space(url))));
  return git_info_blocking(folder, engine, choices);
}

Result<Json> git_remote_remove_blocking(const std::string& name, const fs::path& folder, const GitSyncEngine* engine,
                                        const AgentChoices& choices) {
  TRY(GitRepo repo, open_existing(folder));
  TRY_VOID(remote_remove(repo, name));
  return git_info_blocking(folder, engine, choices);
}

}  // namespace quorvel::git
