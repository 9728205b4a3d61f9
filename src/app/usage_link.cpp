#include "app/usage_link.h"

#include "app/app_state.h"
#include "app/transcriber_link.h"
#include "common/child_process.h"
#include "mcp/mcp_helper_path.h"
#include "usage/snapshot.h"

namespace quorvel {

std::shared_ptr<usage::UsageUploader> usage_uploader_from_env() {
  auto service = usage::usage_service_from_env();
  return service ? usage::http_uploader(std::move(*service)) : nullptr;
}

json::Json build_usage_snapshot(AppState& state, const json::Json& agent_catalog) {
  static const usage::SystemFacts facts = usage::collect_system_facts();
  const Config config = state.config_copy();
  usage::SnapshotMeasures measures;
  if (auto speed = live_transcription_speed(state)) measures.speed = speed->real_time_factor;
  const std::filesystem::path folder = state.store ? state.store->storage_location() : std::filesystem::path();
  measures.models_installed = usage::installed_model_names(state.data_dir, config);
  auto git = usage::inspect_git_repo(folder);
  measures.git_repo = git.repo;
  measures.git_remotes = git.remotes;
  measures.days_on_disk = usage::count_day_files(folder);
  auto helper = mcp_helper_path();
  auto exe = current_executable();
  measures.mcp_stdio_link = helper && exe && usage::links_to(*helper, *exe);
  return usage::fill_snapshot(config, facts, agent_catalog, measures);
}

}  // namespace quorvel
