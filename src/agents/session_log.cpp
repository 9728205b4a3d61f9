#include "agents/session_log.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::string_view kSessionLogLog = "quorvel_lib::agents::log";
constexpr std::string_view kSuffix = ".agent.jsonl";

}  // namespace

// One per log path for the life of the process; the table only grows with the sessions the user
// opens, which stays small. `generation` counts the times the file was replaced or removed, so an
// appender that holds it open knows to open it again.
struct LogFile {
  std::mutex mutex;
  std::uint64_t generation = 0;
};

namespace {

std::shared_ptr<LogFile> log_file(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<LogFile>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[path.lexically_normal().string()];
  if (!slot) slot = std::make_shared<LogFile>();
  return slot;
}

Error io_error(std::string_view context, const fs::path& path, int errnum) {
  return Error(fmt::format("{} {}", context, path.string()), Error(os_error_text(errnum)));
}

// Lines as the reader splits them: at line feeds, a carriage return before one dropped, a last
// line without a line feed kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<Json> parse_line(std::string_view line) {
  // Logs are ours, but a repeated key counts with its last value, as any JSON reader does.
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool is_meta_line(const Json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "meta";
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return fail(fs_error_text(ec));
    return std::optional<std::string>();
  }
  TRY(auto bytes, read_file(path));
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes));
}

Result<void> write_line(int fd, std::string_view line) {
  // One write for the whole line: appends from several threads never interleave inside a line.
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) return fail_errno(errno);
  if (static_cast<std::size_t>(n) != line.size()) return write_all(fd, line.substr(n));
  return {};
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view name_source_name(NameSource source) {
  switch (source) {
    case NameSource::Template:
      return "template";
    case NameSource::Agent:
      return "agent";
    case NameSource::User:
      return "user";
    case NameSource::Auto:
      return "auto";
  }
  return "user";
}

std::string session_id_at(const DateTime& local) {
  using namespace std::chrono;
  auto t = local.local();
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<Nanos> tod{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(),
                     duration_cast<milliseconds>(tod.subseconds()).count());
}

std::string new_session_id(const Clock& clock) { return session_id_at(clock.local_now()); }

bool is_session_id(std::string_view id) {
  return id.size() == 18 && digits(id.substr(0, 8)) && id[8] == 'T' && digits(id.substr(9));
}

bool is_span_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

fs::path agent_log_path(const fs::path& agents_dir, std::string_view span_id, std::string_view session_id) {
  return agents_dir / fmt::format("{}.{}{}", span_id, session_id, kSuffix);
}

Json meta_json(const Meta& meta) {
  return Json{{"agent_id", meta.agent_id},
              {"name", meta.name},
              {"name_source", name_source_name(meta.name_source)},
              {"template_id", json::optional_text(meta.template_id)},
              {"cwd", meta.cwd},
              {"prompt", meta.prompt},
              {"acp_session_id", json::optional_text(meta.acp_session_id)},
              {"type", "meta"}};
}

Result<Meta> read_meta(const Json& line) {
  if (!line.is_object()) return fail("meta line is not an object");
  Meta meta;
  bool has_agent = false, has_cwd = false;
  auto text = [](const Json& v, std::string& out) -> Result<void> {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
  auto optional = [&](const Json& v, std::optional<std::string>& out) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    std::string s;
    TRY_VOID(text(v, s));
    out = std::move(s);
    return {};
  };
  for (const auto& [key, value] : line.items()) {
    if (key == "agent_id") {
      TRY_VOID(text(value, meta.agent_id));
      has_agent = true;
    } else if (key == "name") {
      TRY_VOID(text(value, meta.name));
    } else if (key == "name_source") {
      std::string s;
      TRY_VOID(text(value, s));
      if (s == "template") meta.name_source = NameSource::Template;
      else if (s == "agent") meta.name_source = NameSource::Agent;
      else if (s == "user") meta.name_source = NameSource::User;
      else if (s == "auto") meta.name_source = NameSource::Auto;
      else return fail(json::unknown_variant(s, {"template", "agent", "user", "auto"}));
    } else if (key == "template_id") {
      TRY_VOID(optional(value, meta.template_id));
    } else if (key == "cwd") {
      TRY_VOID(text(value, meta.cwd));
      has_cwd = true;
    } else if (key == "prompt") {
      TRY_VOID(text(value, meta.prompt));
    } else if (key == "acp_session_id") {
      TRY_VOID(optional(value, meta.acp_session_id));
    }
  }
  if (!has_agent) return fail(json::missing_field("agent_id"));
  if (!has_cwd) return fail(json::missing_field("cwd"));
  return meta;
}

Result<void> create_session_log(const fs::path& path, const Meta& meta) {
  if (path.has_parent_path()) TRY_VOID(create_private_dirs(path.parent_path()));
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(io_error("create", path, errno));
  TRY_VOID(write_line(fd.get(), json::compact(meta_json(meta)) + "\n"));
  return fd.close();
}

LogAppender::LogAppender(fs::path path) : path_(std::move(path)), file_(log_file(path_)) {}

LogAppender::~LogAppender() = default;

Result<void> LogAppender::append(std::string_view lines) {
  std::lock_guard guard(file_->mutex);
  if (fd_.valid() && generation_ != file_->generation) fd_.reset();
  if (!fd_.valid()) {
    auto opened = open_regular(path_, O_RDWR | O_APPEND);
    if (!opened) return fail(Error(fmt::format("append {}", path_.string()), opened.error()));
    UniqueFd fd = std::move(*opened);
    // A line cut short (the program was killed while writing it) ends here, so the next line is
    // whole; the cut one is skipped when the log is read.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      TRY_VOID(write_line(fd.get(), "\n"));
    }
    fd_ = std::move(fd);
    generation_ = file_->generation;
  }
  auto written = write_line(fd_.get(), lines);
  if (!written) fd_.reset();
  return written;
}

Result<void> append_log_line(const fs::path& path, const Json& value) {
  return LogAppender(path).append(json::compact(value) + "\n");
}

Result<SessionLog> read_log_meta(const fs::path& path) {
  std::optional<std::string> text;
  {
    auto file = log_file(path);
    std::lock_guard guard(file->mutex);
    TRY(auto read, read_text(path));
    text = std::move(read);
  }
  SessionLog log;
  if (!text) return log;
  for (auto line : split_lines(*text)) {
    auto v = parse_line(line);
    if (!v) continue;
    if (is_meta_line(*v)) {
      auto meta = read_meta(*v);
      log.meta = meta ? std::optional<Meta>(std::move(*meta)) : std::nullopt;
    } else {
      log.events.push_back(std::move(*v));
    }
  }
  return log;
}

Result<void> rewrite_log_meta(const fs::path& path, const Meta& meta) {
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  auto bytes = read_file(path);
  if (!bytes) return fail(Error(fmt::format("read {}", path.string()), bytes.error()));
  std::string out;
  bool replaced = false;
  for (auto line : split_lines(*bytes)) {
    auto v = replaced ? std::nullopt : parse_line(line);
    if (v && is_meta_line(*v)) {
      out += json::compact(meta_json(meta));
      replaced = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  if (!replaced) return failf("log has no meta line: {}", path.string());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    auto opened = open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return fail(Error(fmt::format("write {}", tmp.string()), opened.error()));
    UniqueFd fd = std::move(*opened);
    if (auto w = write_all(fd.get(), out); !w) return fail(Error(fmt::format("write {}", tmp.string()), w.error()));
    if (auto c = fd.close(); !c) return fail(Error(fmt::format("write {}", tmp.string()), c.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error("replace", path, errno));
  ++file->generation;
  return {};
}

Result<void> delete_log_file(const fs::path& path) {
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error("delete", path, errno));
  ++file->generation;
  return {};
}

std::vector<std::string> list_span_sessions(const fs::path& agents_dir, std::string_view span_id,
                                            const Clock& clock) {
  const std::string prefix = fmt::format("{}.", span_id);
  auto ids_in_folder = [&]() {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(agents_dir, ec);
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!is_valid_utf8(name) || name.size() <= prefix.size() + kSuffix.size()) continue;
      if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
      ids.push_back(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
    }
    return ids;
  };
  fs::path legacy = agents_dir / fmt::format("{}.jsonl", span_id);
  struct stat st {};
  if (::stat(legacy.c_str(), &st) == 0 && ids_in_folder().empty()) {
    std::string id;
    if (::stat(legacy.c_str(), &st) == 0) {
      SysTime modified{std::chrono::seconds(st.st_mtim.tv_sec) + Nanos(st.st_mtim.tv_nsec)};
      id = session_id_at(DateTime{modified, clock.local_offset(modified)});
    } else {
      id = new_session_id(clock);
    }
    std::error_code ec;
    fs::rename(legacy, agent_log_path(agents_dir, span_id, id), ec);
    if (ec) log::warn(kSessionLogLog, "legacy agent log migration for span {} failed: {}", span_id, fs_error_text(ec));
  }
  auto ids = ids_in_folder();
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace quorvel::agents
