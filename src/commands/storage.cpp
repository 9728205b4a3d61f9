// The transcripts folder: where it is, and moving it.

#include <chrono>

#include "app/app_state.h"
#include "app/paths.h"
#include "commands/commands.h"
#include "common/log.h"

namespace quorvel::commands {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::string_view kStorageLog = "quorvel_lib::commands::storage";

Result<Json> get_storage_info(Call& call) {
  TRY(auto state, call.state<AppState>());
  return to_json(storage_info(state->store->storage_location()));
}

// The settings and the store must name the same folder: a move whose settings cannot be saved is
// moved back, so the next start does not open the old, now empty, folder.
Result<Json> move_storage_dir(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto dir, call.arg<std::string>("dir"));
  const fs::path target(dir);
  if (!target.is_absolute()) return failf("not an absolute path: {}", dir);

  std::lock_guard config_lock(state->config_mutex);
  const auto started = std::chrono::steady_clock::now();
  const fs::path previous = state->store->storage_location();
  TRY(MoveReport report, state->store->move_storage(target));

  const std::optional<std::string> previous_setting = state->config.transcripts_dir;
  state->config.transcripts_dir = dir;
  if (auto saved = save_config(state->config, state->data_dir); !saved) {
    auto moved_back = state->store->move_storage(previous);
    if (!moved_back) {
      // The files are in the new folder: the settings in memory follow them, and the next
      // successful save writes them.
      log::error(kStorageLog, "transcripts moved to {} but saving the config failed: {}", dir, saved.error().what());
      return failf("transcripts moved to {} but saving the config failed: {}; moving them back failed: {}", dir,
                   saved.error().what(), moved_back.error().what());
    }
    state->config.transcripts_dir = previous_setting;
    log::error(kStorageLog, "saving the config failed, transcripts moved back to {}: {}", previous.string(),
               saved.error().what());
    return failf("could not save the settings, so the transcripts stay in {}: {}", previous.string(),
                 saved.error().what());
  }

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  if (state->usage && state->usage->sharing()) {
    auto default_dir = default_transcripts_dir();
    const bool to_default = default_dir && same_components(target, *default_dir);
    state->usage->record_event(usage::Event{
        "transcripts_dir_moved",
        {{"to_default", to_default},
         {"day_files", static_cast<std::uint32_t>(std::min<std::uint64_t>(report.moved, UINT32_MAX))},
         {"seconds", static_cast<std::uint64_t>(seconds)}}});
  }
  log::info(kStorageLog, "moved {} transcript(s) to {}, left {} other file(s) behind", report.moved, dir,
            report.left_behind.size());
  return to_json(storage_info(target));
}

}  // namespace

void register_storage_commands(Dispatch& dispatch) {
  dispatch.add("get_storage_info", get_storage_info);
  dispatch.add("move_storage_dir", move_storage_dir);
}

}  // namespace quorvel::commands
