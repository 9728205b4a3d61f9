// The document commands: open a Markdown file by path, read it, check it for changes, write an
// edited text back guarded by the content hash the page last saw, reveal it, and let it go.

#include "app/app_state.h"
#include "commands/commands.h"
#include "commands/doc_file.h"
#include "common/files.h"
#include "platform/known_folders.h"

namespace quorvel::commands {

namespace {

using json::Json;
namespace fs = std::filesystem;

// The folders the page's paths come from: the user's own files, the transcripts folder and the
// folders agents work in, whose outputs the page offers for review.
std::vector<fs::path> doc_places(const AppState& state) {
  std::vector<fs::path> places;
  if (auto home = platform::home_dir()) places.push_back(*home);
  places.push_back(state.store->storage_location());
  const Config config = state.config_copy();
  if (config.last_cwd) places.emplace_back(*config.last_cwd);
  for (const auto& cwd : config.recent_cwds) places.emplace_back(cwd);
  for (const auto& t : config.agent_templates) {
    if (!t.cwd.empty()) places.emplace_back(t.cwd);
  }
  return places;
}

Result<fs::path> doc_path(AppState& state, const std::string& handle) {
  auto path = state.documents.with([&](auto& docs) -> std::optional<fs::path> {
    auto it = docs.find(handle);
    if (it == docs.end()) return std::nullopt;
    return it->second;
  });
  if (!path) return failf("no document open as {}", handle);
  // Only a Markdown file is ever registered; a later command checks again before it reads, writes
  // or shows anything.
  if (!is_markdown_name(*path)) return failf("not a markdown file: {}", lossy_utf8(path->native()));
  return std::move(*path);
}

Result<Json> doc_open(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto path, call.arg<std::string>("path"));
  TRY(fs::path canonical, resolve_doc_path(path, doc_places(*state)));
  std::string handle = doc_handle(canonical);
  state->documents.with([&](auto& docs) { docs[handle] = canonical; });
  return Json(handle);
}

Result<Json> doc_read(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto handle, call.arg<std::string>("handle"));
  TRY(fs::path path, doc_path(*state, handle));
  TRY(DocContent content, load_doc(path));
  return to_json(content);
}

Result<Json> doc_stat(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto handle, call.arg<std::string>("handle"));
  TRY(fs::path path, doc_path(*state, handle));
  TRY(DocContent content, load_doc(path));
  return Json{{"hash", content.hash}};
}

Result<Json> doc_write(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto handle, call.arg<std::string>("handle"));
  TRY(auto text, call.arg<std::string>("text"));
  TRY(auto expected_hash, call.arg<std::string>("expectedHash"));
  TRY(bool crlf, call.arg<bool>("crlf"));
  TRY(fs::path path, doc_path(*state, handle));
  TRY(DocWriteOutcome outcome, write_doc(path, text, expected_hash, crlf));
  return to_json(outcome);
}

Result<Json> doc_close(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto handle, call.arg<std::string>("handle"));
  state->documents.with([&](auto& docs) { docs.erase(handle); });
  return Json(nullptr);
}

Result<Json> doc_reveal(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto handle, call.arg<std::string>("handle"));
  TRY(fs::path path, doc_path(*state, handle));
  TRY_VOID(call.app()->reveal_item_in_dir(path));
  return Json(nullptr);
}

}  // namespace

void register_doc_commands(Dispatch& dispatch) {
  dispatch.add("doc_open", doc_open);
  dispatch.add("doc_read", doc_read);
  dispatch.add("doc_stat", doc_stat);
  dispatch.add("doc_write", doc_write);
  dispatch.add("doc_close", doc_close);
  dispatch.add("doc_reveal", doc_reveal);
}

}  // namespace quorvel::commands
