#include "agents/handlers.h"

#include <fmt/format.h>

#include "agents/shell_writes.h"
#include "common/files.h"
#include "common/unicode_text.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::size_t kRawLimit = 16384;

std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text of a content block, or nothing for image, audio and resource content.
std::optional<std::string> content_text(const Json& update) {
  auto content = update.find("content");
  if (content == update.end() || !content->is_object()) return std::nullopt;
  if (text_member(*content, "type") != "text") return std::nullopt;
  return text_member(*content, "text");
}

Json location_paths(const Json& locations) {
  Json out = Json::array();
  for (const auto& l : locations) {
    if (l.is_object()) {
      if (auto p = text_member(l, "path")) out.push_back(*p);
    }
  }
  return out;
}

Json shell_writes_of(const Json& update, std::string_view cwd) {
  Json out = Json::array();
  auto raw = update.find("rawInput");
  if (raw == update.end() || !raw->is_object()) return out;
  auto command = text_member(*raw, "command");
  if (!command) return out;
  for (auto& p : detect_shell_writes(*command, cwd)) out.push_back(std::move(p));
  return out;
}

void put_raw(Json& event, const Json& update) {
  if (auto it = update.find("rawInput"); it != update.end()) event["raw_input"] = bounded_raw(*it);
  if (auto it = update.find("rawOutput"); it != update.end()) event["raw_output"] = bounded_raw(*it);
}

Json tool_call(const Json& update, std::string_view cwd) {
  Json e{{"type", "tool_call"},
         {"id", text_member(update, "toolCallId").value_or("")},
         {"title", text_member(update, "title").value_or("")},
         {"kind", text_member(update, "kind").value_or("")},
         {"status", text_member(update, "status").value_or("")}};
  if (auto it = update.find("locations"); it != update.end() && it->is_array()) {
    Json paths = location_paths(*it);
    if (!paths.empty()) e["locations"] = std::move(paths);
  }
  if (Json writes = shell_writes_of(update, cwd); !writes.empty()) e["shell_writes"] = std::move(writes);
  put_raw(e, update);
  return e;
}

Json tool_call_update(const Json& update, std::string_view cwd) {
  Json e{{"type", "tool_call_update"}, {"id", text_member(update, "toolCallId").value_or("")}};
  if (auto t = text_member(update, "title")) e["title"] = *t;
  if (auto s = text_member(update, "status")) e["status"] = *s;
  if (auto it = update.find("locations"); it != update.end() && it->is_array()) e["locations"] = location_paths(*it);
  if (Json writes = shell_writes_of(update, cwd); !writes.empty()) e["shell_writes"] = std::move(writes);
  put_raw(e, update);
  return e;
}

Json plan(const Json& update) {
  Json entries = Json::array();
  if (auto it = update.find("entries"); it != update.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      entries.push_back(Json{{"content", text_member(entry, "content").value_or("")},
                             {"status", text_member(entry, "status").value_or("")}});
    }
  }
  return Json{{"type", "plan"}, {"entries", std::move(entries)}};
}

}  // namespace

std::optional<Json> session_update_event(const Json& update, std::string_view cwd) {
  if (!update.is_object()) return std::nullopt;
  auto kind = text_member(update, "sessionUpdate");
  if (!kind) return std::nullopt;
  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    auto text = content_text(update);
    if (!text) return std::nullopt;
    return Json{{"type", *kind == "agent_message_chunk" ? "message_chunk" : "thought_chunk"}, {"text", *text}};
  }
  if (*kind == "tool_call") return tool_call(update, cwd);
  if (*kind == "tool_call_update") return tool_call_update(update, cwd);
  if (*kind == "plan") return plan(update);
  if (*kind == "session_info_update") {
    auto title = text_member(update, "title");
    if (!title) return std::nullopt;
    return Json{{"type", "session_info"}, {"name", *title}};
  }
  return std::nullopt;
}

Json permission_outcome(const Json& params) {
  const Json* options = nullptr;
  if (params.is_object()) {
    auto it = params.find("options");
    if (it != params.end() && it->is_array()) options = &*it;
  }
  if (options == nullptr || options->empty()) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
  const Json* chosen = nullptr;
  for (std::string_view wanted : {"allow_always", "allow_once"}) {
    for (const auto& o : *options) {
      if (o.is_object() && text_member(o, "kind") == wanted) {
        chosen = &o;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) chosen = &options->front();
  Json id = chosen->is_object() && chosen->contains("optionId") ? (*chosen)["optionId"] : Json("");
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", id}}}};
}

std::string read_slice(std::string_view text, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) {
  if (!line && !limit) return std::string(text);
  std::uint32_t skip = line && *line >= 1 ? *line - 1 : 0;
  std::string out;
  std::uint32_t index = 0, kept = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (index++ >= skip) {
      if (limit && kept >= *limit) break;
      if (kept++ > 0) out += '\n';
      out += l;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Json bounded_raw(const Json& value) {
  std::string rendered = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (rendered.size() <= kRawLimit) return value;
  return Json(std::string(utf8_prefix(rendered, kRawLimit)) + "\n\u2026 truncated");
}

Result<fs::path> checked_agent_path(const Json& params, const fs::path& root) {
  auto path = params.is_object() ? text_member(params, "path") : std::nullopt;
  if (!path) return fail("the request has no path");
  fs::path p(*path);
  if (!p.is_absolute()) return failf("{} is not an absolute path", *path);
  if (root.empty()) return p.lexically_normal();
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return fail(fs_error_text(ec));
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return fail(fs_error_text(ec));
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) return failf("{} is outside the session's folder {}", *path, root.string());
  return real;
}

RpcResult read_text_file(const Json& params, const fs::path& root) {
  auto path = checked_agent_path(params, root);
  if (!path) return std::unexpected(internal_error(path.error().what()));
  auto bytes = read_file(*path);
  if (!bytes) return std::unexpected(internal_error(bytes.error().what()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(internal_error("stream did not contain valid UTF-8"));
  std::optional<std::uint32_t> line, limit;
  auto number = [&](std::string_view key) -> std::optional<std::uint32_t> {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
  };
  line = number("line");
  limit = number("limit");
  return Json{{"content", read_slice(*bytes, line, limit)}};
}

std::expected<fs::path, RpcError> write_text_file(const Json& params, const fs::path& root, bool make_folders) {
  auto path = checked_agent_path(params, root);
  if (!path) return std::unexpected(internal_error(path.error().what()));
  auto content = text_member(params, "content");
  if (!content) return std::unexpected(internal_error("the request has no content"));
  if (make_folders && path->has_parent_path()) {
    if (auto made = create_dirs(path->parent_path()); !made) return std::unexpected(internal_error(made.error().what()));
  }
  AtomicWrite options;
  options.mode = 0644;
  options.durable = false;
  if (auto written = write_file_atomic(*path, *content, options); !written) {
    return std::unexpected(internal_error(written.error().what()));
  }
  return *path;
}

}  // namespace quorvel::agents
