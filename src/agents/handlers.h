#pragma once
// What the program answers when an agent calls it: session updates become session events (or,
// in a one-shot run, answer text), permissions are granted by a fixed rule without asking, and
// text files are read and written for the agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/acp_connection.h"
#include "common/json.h"

namespace quorvel::agents {

// The session event of one `session/update` notification's `update`, or nothing for kinds that
// make none. Shell writes are looked for in a "command" text of rawInput, against `cwd`.
std::optional<json::Json> session_update_event(const json::Json& update, std::string_view cwd);
// The text of a `session/update` notification's agent message chunk, the one thing a one-shot run
// keeps; nothing for every other update.
std::optional<std::string> message_chunk_text(const json::Json& params);

// The answer to `session/request_permission`: the first allow_always option, else the first
// allow_once, else the first option; "cancelled" without options.
json::Json permission_outcome(const json::Json& params);

// The lines [line, line + limit) of a text (both 1-based and optional); the text unchanged
// when neither is given.
std::string read_slice(std::string_view text, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit);

// A raw tool value as given, or its indented rendering cut at 16,384 bytes (at a character
// start) with "\n… truncated" when it is longer.
json::Json bounded_raw(const json::Json& value);

// Whether a path, its links resolved, lies in a folder (its links resolved too); both absolute.
bool lies_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where an agent may read and write: absolute paths without NUL inside the session's folder only. `root`
// empty allows any absolute path. Answers the canonical-form path or the refusal.
Result<std::filesystem::path> checked_agent_path(const json::Json& params, const std::filesystem::path& root);

// `fs/read_text_file`: reads the file as UTF-8 and answers {"content": slice}. A regular file
// only, and at most 32 MiB: more is refused with a sentence that says so. With `line` or `limit`
// the file is read up to the last line asked for, never further.
RpcResult read_text_file(const json::Json& params, const std::filesystem::path& root);
// `fs/write_text_file`: writes the content (creating the folders first when `make_folders`)
// through a new file beside the target, which keeps its mode; answers the path written, or the
// error to send back. Nothing outside `root` is written, whatever links appear meanwhile.
std::expected<std::filesystem::path, RpcError> write_text_file(const json::Json& params,
                                                               const std::filesystem::path& root, bool make_folders);

}  // namespace quorvel::agents
