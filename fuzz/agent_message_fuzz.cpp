// Messages of a coding agent, one JSON line as it sends them, through the handlers that answer it:
// session updates, permission requests, and file reads and writes, which never reach outside the
// session's folder.
#include <system_error>

#include "agents/handlers.h"
#include "common/json.h"
#include "fuzz_scratch.h"
#include "fuzz_target.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

QUORVEL_FUZZ_TARGET(agent_message) {
  static const fs::path root = [] {
    fs::path made = fuzz::scratch_dir() / "session";
    fs::create_directories(made);
    return fs::canonical(made);
  }();
  auto message = json::parse_strict(fuzz::as_text(data, size));
  if (!message || !message->is_object()) return 0;
  const auto method = message->value("method", json::Json());
  const auto params = message->value("params", json::Json());
  if (!method.is_string()) return 0;
  const std::string& name = method.get_ref<const std::string&>();
  if (name == "session/update" && params.is_object() && params.contains("update")) {
    if (auto event = agents::session_update_event(params["update"], root.string())) {
      (void)json::compact(*event);
    }
  } else if (name == "session/request_permission") {
    (void)json::compact(agents::permission_outcome(params));
  } else if (name == "fs/read_text_file") {
    (void)agents::read_text_file(params, root);
  } else if (name == "fs/write_text_file") {
    // The check is asked first, so that a path it lets out is found before anything is written there.
    if (auto accepted = agents::checked_agent_path(params, root)) FUZZ_CHECK(inside(*accepted, root));
    auto written = agents::write_text_file(params, root, true);
    if (written) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(*written, ec);
      FUZZ_CHECK(!ec && inside(real, root));
    }
    // The session's folder stays small whatever the agent writes.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root, ignored)) fs::remove_all(entry.path(), ignored);
  }
  return 0;
}
