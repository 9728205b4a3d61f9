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
// A line feed, then how a line typed "meta" starts as this program writes JSON.
constexpr std::string_view kMetaStart = "\n{\"type\":\"meta\"";
constexpr std::string_view kLogChanged = "the session's log changed; open it again";

}  // namespace

// One per log path for the life of the process; the table only grows with the sessions the user
// opens, which stays small. `generation` counts the times the file was removed, so an appender
// that holds it open knows to open it again.
struct LogFile {
  std::mutex mutex;
  std::uint64_t generation = 0;
  // The meta record of the file as it was last read or written here. Event lines never change
  // it, so it holds while the same file has not shrunk.
  struct KeptMeta {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    std::optional<Meta> meta;
  };
  std::optional<KeptMeta> kept;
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

// Whole lines as a log is read: at line feeds, a carriage return before one dropped, a last line
// without a line feed kept. A line is held only while it is handed on.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Hands each line from byte `from` on to `on_line(text, offset of its start)`.
template <typename OnLine>
Result<void> each_line(int fd, std::uint64_t from, OnLine on_line) {
  std::vector<char> buf(kReadChunk);
  std::string carry;
  std::uint64_t carry_at = from;
  std::uint64_t at = from;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    const std::string_view got(buf.data(), static_cast<std::size_t>(n));
    const std::uint64_t base = at;
    at += static_cast<std::uint64_t>(n);
    std::size_t pos = 0;
    while (pos < got.size()) {
      const auto nl = got.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (carry.empty()) carry_at = base + pos;
        carry.append(got.substr(pos));
        break;
      }
      std::string_view line = got.substr(pos, nl - pos);
      std::uint64_t line_at = base + pos;
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
        line_at = carry_at;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line, line_at);
      carry.clear();
      pos = nl + 1;
    }
  }
  if (!carry.empty()) on_line(std::string_view(carry), carry_at);
  return {};
}

// One line's JSON value; nothing for a line that is not JSON, its strings not UTF-8 among them
// (the line a killed program or a full disk cut short, inside a character or not).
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

// Whether a line may be a meta line, seen without parsing it: the type's value "meta" is either
// written plainly or with escapes.
bool may_be_meta(std::string_view line) {
  return line.find("\"meta\"") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// The meta record of the open log, read through.
Result<std::optional<Meta>> scan_meta(int fd) {
  std::optional<Meta> meta;
  TRY_VOID(each_line(fd, 0, [&](std::string_view line, std::uint64_t) {
    if (!may_be_meta(line)) return;
    auto v = parse_line(line);
    if (!v || !is_meta_line(*v)) return;
    auto read = read_meta(*v);
    meta = read ? std::optional<Meta>(std::move(*read)) : std::nullopt;
  }));
  return meta;
}

void keep_meta(LogFile& file, int fd, std::optional<Meta> meta) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.kept.reset();
    return;
  }
  file.kept = LogFile::KeptMeta{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), std::move(meta)};
}

// The log's meta record, kept in `file` after the first read; the caller holds its lock.
Result<std::optional<Meta>> kept_meta(LogFile& file, const fs::path& path) {
  TRY(std::optional<UniqueFd> fd, open_regular_if_present(path, O_RDONLY));
  if (!fd) {
    file.kept.reset();
    return std::optional<Meta>();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno(errno);
  const auto& k = file.kept;
  if (k && k->dev == st.st_dev && k->ino == st.st_ino && static_cast<std::uint64_t>(st.st_size) >= k->size) return k->meta;
  TRY(auto meta, scan_meta(fd->get()));
  keep_meta(file, fd->get(), meta);
  return meta;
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
  keep_meta(*file, fd.get(), meta);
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
  // Events never carry the type "meta"; should such a line come here all the same, the meta record
  // kept for this log is read again.
  if (lines.starts_with(kMetaStart.substr(1)) || lines.find(kMetaStart) != std::string_view::npos) {
    file_->kept.reset();
  }
  auto written = write_line(fd_.get(), lines);
  if (!written) fd_.reset();
  return written;
}

Result<void> append_log_line(const fs::path& path, const Json& value) {
  return LogAppender(path).append(json::compact(value) + "\n");
}

Result<SessionLog> read_log_meta(const fs::path& path) {
  SessionLog log;
  TRY(std::optional<UniqueFd> fd, open_regular_if_present(path, O_RDONLY));
  if (!fd) return log;
  TRY_VOID(each_line(fd->get(), 0, [&](std::string_view line, std::uint64_t) {
    auto v = parse_line(line);
    if (!v) return;
    if (is_meta_line(*v)) {
      auto meta = read_meta(*v);
      log.meta = meta ? std::optional<Meta>(std::move(*meta)) : std::nullopt;
    } else {
      log.events.push_back(std::move(*v));
    }
  }));
  return log;
}

Result<std::optional<Meta>> current_log_meta(const fs::path& path) {
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  return kept_meta(*file, path);
}

Result<MetaUpdate> update_log_meta(const fs::path& path, const std::function<std::optional<Meta>(const Meta&)>& change) {
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  auto current = kept_meta(*file, path);
  if (!current) return fail(Error(fmt::format("read {}", path.string()), current.error()));
  if (!*current) return MetaUpdate::NoMeta;
  std::optional<Meta> next = change(**current);
  if (!next) return MetaUpdate::Unchanged;
  auto opened = open_regular(path, O_RDWR | O_APPEND);
  if (!opened) return fail(Error(fmt::format("append {}", path.string()), opened.error()));
  UniqueFd fd = std::move(*opened);
  std::string line = json::compact(meta_json(*next)) + "\n";
  // After a line cut short the meta line must start a line of its own.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (auto w = write_line(fd.get(), line); !w) return fail(Error(fmt::format("append {}", path.string()), w.error()));
  keep_meta(*file, fd.get(), std::move(next));
  return MetaUpdate::Appended;
}

Result<LogPage> read_log_page(const fs::path& path, std::optional<std::uint64_t> before) {
  LogPage page;
  TRY(std::optional<UniqueFd> opened, open_regular_if_present(path, O_RDONLY));
  if (!opened) {
    if (before && *before != 0) return fail(std::string(kLogChanged));
    return page;
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t end = before.value_or(size);
  if (end > size) return fail(std::string(kLogChanged));
  if (before && end > 0) {
    char prev = 0;
    if (::pread(fd, &prev, 1, static_cast<off_t>(end - 1)) != 1 || prev != '\n') return fail(std::string(kLogChanged));
  }

  // Lines are taken from the last one backwards until the page is full; then the next event found
  // before them tells that there is an earlier page.
  std::vector<Json> taken;
  std::size_t bytes = 0;
  std::uint64_t first_taken = end;
  bool full = false;
  bool done = false;
  auto take = [&](std::string_view line, std::uint64_t at) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto v = parse_line(line);
    if (!v || is_meta_line(*v)) return;
    if (full) {
      page.earlier = first_taken;
      done = true;
      return;
    }
    taken.push_back(std::move(*v));
    bytes += line.size();
    first_taken = at;
    full = taken.size() >= LogPage::kPageEvents || bytes >= LogPage::kPageBytes;
  };
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  // The later parts of the line that began before the block read last, nearest first.
  std::vector<std::string> later;
  std::string block;
  std::uint64_t pos = end;
  while (pos > 0 && !done) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, pos));
    pos -= want;
    block.resize(want);
    for (std::size_t got = 0; got < want;) {
      ssize_t n = ::pread(fd, block.data() + got, want - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      if (n == 0) return fail(std::string(kLogChanged));
      got += static_cast<std::size_t>(n);
    }
    std::size_t stop = block.size();
    for (auto nl = block.rfind('\n'); nl != std::string::npos && !done; nl = nl == 0 ? std::string::npos : block.rfind('\n', nl - 1)) {
      std::string_view line(block.data() + nl + 1, stop - nl - 1);
      std::string joined;
      if (!later.empty()) {
        joined.assign(line);
        for (auto it = later.rbegin(); it != later.rend(); ++it) joined += *it;
        later.clear();
        line = joined;
      }
      take(line, pos + nl + 1);
      stop = nl;
    }
    if (done) break;
    later.emplace_back(block.data(), stop);
    if (pos == 0) {
      std::string first;
      for (auto it = later.rbegin(); it != later.rend(); ++it) first += *it;
      take(first, 0);
    }
  }
  page.events.assign(std::make_move_iterator(taken.rbegin()), std::make_move_iterator(taken.rend()));
  return page;
}

Result<void> delete_log_file(const fs::path& path) {
  auto file = log_file(path);
  std::lock_guard guard(file->mutex);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error("delete", path, errno));
  ++file->generation;
  file->kept.reset();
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
