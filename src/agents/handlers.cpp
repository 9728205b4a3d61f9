#include "agents/handlers.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agents/acp_message.h"
#include "agents/shell_writes.h"
#include "common/files.h"
#include "common/unicode_text.h"
#include "common/unique_fd.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::size_t kRawLimit = 16384;

std::string text_or_empty(AcpField f) { return std::string(f.text().value_or("")); }

// The text of a content block, or nothing for image, audio and resource content.
std::optional<std::string_view> content_text(AcpField update) {
  AcpField content = update["content"];
  if (content["type"].text() != "text") return std::nullopt;
  return content["text"].text();
}

Json location_paths(AcpField locations) {
  Json out = Json::array();
  for (const auto& l : *locations.json()) {
    if (auto p = AcpField(l)["path"].text()) out.push_back(*p);
  }
  return out;
}

Json shell_writes_of(AcpField update, std::string_view cwd) {
  Json out = Json::array();
  auto command = update["rawInput"]["command"].text();
  if (!command) return out;
  for (auto& p : detect_shell_writes(*command, cwd)) out.push_back(std::move(p));
  return out;
}

void put_raw(Json& event, AcpField update) {
  if (const Json* in = update["rawInput"].json()) event["raw_input"] = bounded_raw(*in);
  if (const Json* out = update["rawOutput"].json()) event["raw_output"] = bounded_raw(*out);
}

Json tool_call(AcpField update, std::string_view cwd) {
  Json e{{"type", "tool_call"},
         {"id", text_or_empty(update["toolCallId"])},
         {"title", text_or_empty(update["title"])},
         {"kind", text_or_empty(update["kind"])},
         {"status", text_or_empty(update["status"])}};
  if (update["locations"].is_array()) {
    Json paths = location_paths(update["locations"]);
    if (!paths.empty()) e["locations"] = std::move(paths);
  }
  if (Json writes = shell_writes_of(update, cwd); !writes.empty()) e["shell_writes"] = std::move(writes);
  put_raw(e, update);
  return e;
}

Json tool_call_update(AcpField update, std::string_view cwd) {
  Json e{{"type", "tool_call_update"}, {"id", text_or_empty(update["toolCallId"])}};
  if (auto t = update["title"].text()) e["title"] = *t;
  if (auto s = update["status"].text()) e["status"] = *s;
  if (update["locations"].is_array()) e["locations"] = location_paths(update["locations"]);
  if (Json writes = shell_writes_of(update, cwd); !writes.empty()) e["shell_writes"] = std::move(writes);
  put_raw(e, update);
  return e;
}

Json plan(AcpField update) {
  Json entries = Json::array();
  if (update["entries"].is_array()) {
    for (const auto& entry : *update["entries"].json()) {
      AcpField f(entry);
      if (!f.is_object()) continue;
      entries.push_back(Json{{"content", text_or_empty(f["content"])}, {"status", text_or_empty(f["status"])}});
    }
  }
  return Json{{"type", "plan"}, {"entries", std::move(entries)}};
}

// The most an agent gets from one read; a file or slice beyond it is refused rather than held whole.
constexpr std::size_t kMaxRead = std::size_t{32} << 20;
constexpr std::string_view kReadLimitWhy = "more than an agent may read at once";

// Lines [line, line + limit) of a text fed to it piece by piece, as read_slice gives them. A line
// or a slice past `max` bytes fails the read.
class SliceCollector {
 public:
  SliceCollector(std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit, std::size_t max)
      : skip_(line && *line >= 1 ? *line - 1 : 0), limit_(limit), max_(max) {}

  bool done() const { return limit_ && kept_ >= *limit_; }

  Result<void> feed(std::string_view data) {
    while (!data.empty() && !done()) {
      const auto nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      line_bytes_ += part.size();
      if (line_bytes_ > max_) {
        if (index_ < skip_) return failf("the file has a line longer than {} MiB, {}", max_ >> 20, kReadLimitWhy);
        return failf("the lines asked for are larger than {} MiB, {}", max_ >> 20, kReadLimitWhy);
      }
      if (index_ >= skip_) line_.append(part);
      if (nl == std::string_view::npos) break;
      TRY_VOID(end_line(true));
      data.remove_prefix(nl + 1);
    }
    return {};
  }

  // The stream ended: a last line without a line feed counts.
  Result<void> finish() {
    if (line_bytes_ > 0 && !done()) return end_line(false);
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  Result<void> end_line(bool line_feed) {
    if (index_++ >= skip_) {
      if (line_feed && !line_.empty() && line_.back() == '\r') line_.pop_back();
      if (kept_++ > 0) out_ += '\n';
      out_ += line_;
      if (out_.size() > max_) return failf("the lines asked for are larger than {} MiB, {}", max_ >> 20, kReadLimitWhy);
    }
    line_.clear();
    line_bytes_ = 0;
    return {};
  }

  std::uint32_t skip_;
  std::optional<std::uint32_t> limit_;
  std::size_t max_;
  std::uint64_t index_ = 0;
  std::uint32_t kept_ = 0;
  std::size_t line_bytes_ = 0;
  std::string line_;
  std::string out_;
};

// Reads what an agent asked for, never more than kMaxRead, and never the whole file for a slice.
Result<std::string> read_for_agent(const fs::path& path, std::optional<std::uint32_t> line,
                                   std::optional<std::uint32_t> limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (!f.valid()) return fail_errno(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  const bool whole = !line && !limit;
  auto too_large = [] { return failf("the file is larger than {} MiB, {}", kMaxRead >> 20, kReadLimitWhy); };
  if (whole && static_cast<std::uint64_t>(st.st_size) > kMaxRead) return too_large();
  std::string text;
  SliceCollector slice(line, limit, kMaxRead);
  char buf[65536];
  while (!slice.done()) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (!whole) {
      TRY_VOID(slice.feed(got));
    } else if (text.size() + got.size() > kMaxRead) {
      return too_large();  // it grew while being read
    } else {
      text.append(got);
    }
  }
  if (!whole) {
    TRY_VOID(slice.finish());
    text = slice.take();
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::string random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&v);
  return fmt::format("{:016x}", v);
}

bool lies_inside(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

// Replaces `target` with `content` through a new file beside it. The new file gets a name no one
// can have prepared (created exclusively, never through a link) in the folder as it is opened now;
// that folder must still lie inside `root` (when given), so a link put in place after the path was
// checked leads nowhere. The file keeps the mode it had.
Result<void> replace_file(const fs::path& root, const fs::path& target, std::string_view content) {
  UniqueFd dir{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return fail_errno(errno);
  if (!root.empty()) {
    std::error_code ec;
    fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir.get()), ec);
    if (ec || !lies_in_folder(real, root)) return failf("{} is outside the session's folder {}", target.string(), root.string());
  }
  const std::string name = target.filename().string();
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // ".{16 hex digits}.tmp" follows the stem.
  const std::string stem = temporary_stem(name, 21);
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; attempt < 8 && !out.valid(); ++attempt) {
    tmp = fmt::format("{}.{}.tmp", stem, random_suffix());
    out.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) return fail_errno(errno);
  }
  if (!out.valid()) return fail_errno(EEXIST);
  auto written = write_all(out.get(), content);
  if (written && ::fchmod(out.get(), mode) != 0) written = fail_errno(errno);
  if (written) written = out.close();
  if (written && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) written = fail_errno(errno);
  if (!written) (void)::unlinkat(dir.get(), tmp.c_str(), 0);
  return written;
}

}  // namespace

std::optional<Json> session_update_event(const Json& value, std::string_view cwd) {
  const AcpField update(value);
  auto kind = update["sessionUpdate"].text();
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
    auto title = update["title"].text();
    if (!title) return std::nullopt;
    return Json{{"type", "session_info"}, {"name", *title}};
  }
  return std::nullopt;
}

std::optional<std::string> message_chunk_text(const Json& params) {
  const AcpField update = AcpField(params)["update"];
  if (update["sessionUpdate"].text() != "agent_message_chunk") return std::nullopt;
  auto text = content_text(update);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

Json permission_outcome(const Json& params) {
  const AcpField options = AcpField(params)["options"];
  if (!options.is_array() || options.json()->empty()) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
  const Json* chosen = nullptr;
  for (std::string_view wanted : {"allow_always", "allow_once"}) {
    for (const auto& o : *options.json()) {
      if (AcpField(o)["kind"].text() == wanted) {
        chosen = &o;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) chosen = &options.json()->front();
  const Json* id = AcpField(*chosen)["optionId"].json();
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", id ? *id : Json("")}}}};
}

std::string read_slice(std::string_view text, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) {
  if (!line && !limit) return std::string(text);
  SliceCollector slice(line, limit, std::numeric_limits<std::size_t>::max());
  (void)slice.feed(text);
  (void)slice.finish();
  return slice.take();
}

Json bounded_raw(const Json& value) {
  std::string rendered = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (rendered.size() <= kRawLimit) return value;
  return Json(std::string(utf8_prefix(rendered, kRawLimit)) + "\n\u2026 truncated");
}

Result<fs::path> checked_agent_path(const Json& params, const fs::path& root) {
  auto path = AcpField(params)["path"].text();
  if (!path) return fail("the request has no path");
  // The system would take the path only up to the NUL: another file than the one named.
  if (path->find('\0') != std::string_view::npos) return fail("the path holds a NUL character");
  fs::path p(*path);
  if (!p.is_absolute()) return failf("{} is not an absolute path", *path);
  if (root.empty()) return p.lexically_normal();
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return fail(fs_error_text(ec));
  if (!lies_in_folder(real, root)) return failf("{} is outside the session's folder {}", *path, root.string());
  return real;
}

bool lies_in_folder(const fs::path& path, const fs::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(folder, ec);
  return !ec && lies_inside(real, base);
}

RpcResult read_text_file(const Json& params, const fs::path& root) {
  auto path = checked_agent_path(params, root);
  if (!path) return std::unexpected(internal_error(path.error().what()));
  const AcpField f(params);
  auto text = read_for_agent(*path, f["line"].count(), f["limit"].count());
  if (!text) return std::unexpected(internal_error(text.error().what()));
  return Json{{"content", std::move(*text)}};
}

std::expected<fs::path, RpcError> write_text_file(const Json& params, const fs::path& root, bool make_folders) {
  auto path = checked_agent_path(params, root);
  if (!path) return std::unexpected(internal_error(path.error().what()));
  auto content = AcpField(params)["content"].text();
  if (!content) return std::unexpected(internal_error("the request has no content"));
  if (make_folders && path->has_parent_path()) {
    if (auto made = create_dirs(path->parent_path()); !made) return std::unexpected(internal_error(made.error().what()));
  }
  if (auto written = replace_file(root, *path, *content); !written) {
    return std::unexpected(internal_error(written.error().what()));
  }
  return *path;
}

}  // namespace quorvel::agents
