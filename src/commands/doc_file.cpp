#include "commands/doc_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <dirent.h>
#include <optional>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/files.h"
#include "common/unique_fd.h"

namespace quorvel::commands {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool climbs(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A root written with a trailing slash ends in an empty component.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// What a later look at the same file compares with: any change of the file shows in one of these.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

std::string shown_path(const fs::path& canonical) { return lossy_utf8(canonical.native()); }

Error through_link(const fs::path& canonical) {
  return Error(fmt::format("the document's path now leads through a link, so Quorvel won't use it: {}",
                           shown_path(canonical)));
}

// The document's folder, reached from the root one component at a time without following a link.
// The path was canonical when the document was opened, so a link on the way means that something
// was swapped in since; every later call works below this descriptor, never by the path again.
Result<UniqueFd> open_folder(const fs::path& canonical) {
  UniqueFd dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return fail_errno(errno);
  for (const auto& part : canonical.parent_path().relative_path()) {
    UniqueFd next{::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0) return failf("file no longer exists: {}", shown_path(canonical));
    if (S_ISLNK(st.st_mode)) return fail(through_link(canonical));
    if (!S_ISDIR(st.st_mode)) return failf("file no longer exists: {}", shown_path(canonical));
    dir = std::move(next);
  }
  return dir;
}

// A document's file, opened as a regular file without following a link and without waiting on a
// FIFO or a device, and what it looked like when it was opened.
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
};

Result<OpenFile> open_file_in(int dir, const fs::path& canonical) {
  const std::string shown = shown_path(canonical);
  const fs::path leaf = canonical.filename();
  const char* name = leaf.c_str();
  // Looked at before it is opened, so nothing but a regular file is ever opened.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failf("file no longer exists: {}", shown);
  if (S_ISLNK(st.st_mode)) return fail(through_link(canonical));
  if (!S_ISREG(st.st_mode)) return failf("not a file: {}", shown);
  OpenFile file{UniqueFd{::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)}, {}};
  if (!file.fd.valid()) {
    if (errno == ELOOP) return fail(through_link(canonical));
    if (errno == ENOENT) return failf("file no longer exists: {}", shown);
    return fail_errno(errno);
  }
  // It may have been swapped between the look and the open.
  if (::fstat(file.fd.get(), &file.st) != 0) return fail_errno(errno);
  if (!S_ISREG(file.st.st_mode)) return failf("not a file: {}", shown);
  return file;
}

struct Loaded {
  DocContent content;
  std::string raw;  // the bytes as stored
  Identity identity;
  mode_t mode = 0;
};

Result<Loaded> read_open(const OpenFile& doc, const fs::path& canonical) {
  const std::string shown = shown_path(canonical);
  if (static_cast<std::uintmax_t>(doc.st.st_size) > kMaxReviewBytes) return failf("file too large to review: {}", shown);
  // The file may grow between the look at its size and the read: the read stops past the limit.
  std::string raw;
  raw.resize(static_cast<std::size_t>(doc.st.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == raw.size()) {
      if (raw.size() > kMaxReviewBytes) return failf("file too large to review: {}", shown);
      raw.resize(std::min<std::size_t>(raw.size() * 2, kMaxReviewBytes + 1));
    }
    ssize_t n = ::read(doc.fd.get(), raw.data() + used, raw.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  raw.resize(used);
  if (raw.size() > kMaxReviewBytes) return failf("file too large to review: {}", shown);
  if (!is_valid_utf8(raw)) return fail("stream did not contain valid UTF-8");

  Loaded out;
  out.content.path = shown;
  out.content.name = lossy_utf8(canonical.filename().native());
  out.content.crlf = raw.find("\r\n") != std::string::npos;
  out.content.text = normalise_doc_text(raw);
  out.content.hash = sha256_hex(out.content.text);
  out.identity = identity_of(doc.st);
  out.raw = std::move(raw);
  out.mode = doc.st.st_mode & 07777;
  return out;
}

DocWriteOutcome conflict(DocContent current) {
  return DocWriteOutcome{false, std::move(current.text), std::move(current.hash)};
}

// One line of the file as stored: its bytes with their line end, and the line as a read gives it.
struct RawLine {
  std::string_view bytes;
  std::string text;
};

std::vector<RawLine> raw_lines(std::string_view raw) {
  std::vector<RawLine> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find_first_of("\r\n", at);
    std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    if (end != std::string_view::npos && raw[end] == '\r' && next < raw.size() && raw[next] == '\n') ++next;
    const std::string_view bytes = raw.substr(at, next - at);
    out.push_back({bytes, normalise_doc_text(bytes)});
    at = next;
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, next - at));
    at = next;
  }
  return out;
}

// Beyond this many differing lines, every line between the first and the last difference counts
// as changed.
constexpr int kMaxLineSteps = 2000;

// The pairs of equal lines of a[from, a_to) and b[from, b_to), in order, from Myers's shortest edit
// script; nullopt when more than kMaxLineSteps lines differ.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> same_lines(const std::vector<RawLine>& a,
                                                                            const std::vector<std::string_view>& b,
                                                                            std::size_t from, std::size_t a_to,
                                                                            std::size_t b_to) {
  const long n = static_cast<long>(a_to - from);
  const long m = static_cast<long>(b_to - from);
  const long max = std::min<long>(n + m, kMaxLineSteps);
  const long off = max + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * max + 3), 0);
  // The furthest reach on each diagonal before step d, kept for diagonals -d..d only.
  std::vector<std::vector<long>> trace;
  const auto same = [&](long x, long y) {
    return a[from + static_cast<std::size_t>(x)].text == b[from + static_cast<std::size_t>(y)];
  };
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && same(x, y)) {
        ++x;
        ++y;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  long x = n;
  long y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& vd = trace[static_cast<std::size_t>(d)];
    const auto reach = [&](long k) { return vd[static_cast<std::size_t>(k + d)]; };
    const long k = x - y;
    const bool down = k == -d || (k != d && reach(k - 1) < reach(k + 1));
    const long pk = down ? k + 1 : k - 1;
    const long px = reach(pk);
    const long py = px - pk;
    while (x > px + (down ? 0 : 1) && y > py + (down ? 1 : 0)) {
      --x;
      --y;
      pairs.emplace_back(from + static_cast<std::size_t>(x), from + static_cast<std::size_t>(y));
    }
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) {
    --x;
    --y;
    pairs.emplace_back(from + static_cast<std::size_t>(x), from + static_cast<std::size_t>(y));
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// The bytes that store `text`, made on the file `raw` (whose read gave the text the page edited):
// a line the text keeps is written as the file has it, with its own line end, lone CR or NUL; only
// the lines the edit changed or added take LF, or CR LF when `crlf` is set.
std::string merged_bytes(std::string_view raw, std::string_view text, bool crlf) {
  const std::vector<RawLine> old = raw_lines(raw);
  const std::vector<std::string_view> now = text_lines(text);
  std::size_t head = 0;
  while (head < old.size() && head < now.size() && old[head].text == now[head]) ++head;
  std::size_t tail = 0;
  while (tail < old.size() - head && tail < now.size() - head &&
         old[old.size() - 1 - tail].text == now[now.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < head; ++i) pairs.emplace_back(i, i);
  if (auto middle = same_lines(old, now, head, old.size() - tail, now.size() - tail)) {
    pairs.insert(pairs.end(), middle->begin(), middle->end());
  }
  for (std::size_t i = tail; i > 0; --i) pairs.emplace_back(old.size() - i, now.size() - i);

  std::string out;
  out.reserve(raw.size() + text.size() / 8);
  std::size_t next = 0;
  const auto added = [&](std::string_view line) {
    if (crlf && !line.empty() && line.back() == '\n') {
      out.append(line.substr(0, line.size() - 1));
      out.append("\r\n");
    } else {
      out.append(line);
    }
  };
  for (const auto& [i, j] : pairs) {
    for (; next < j; ++next) added(now[next]);
    out.append(old[i].bytes);
    next = j + 1;
  }
  for (; next < now.size(); ++next) added(now[next]);
  return out;
}

std::int64_t nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : ns;
}

// Writing needs a write permission bit as well as access: the owner (or root) may write a file
// marked 0444, but such a file says it is not to be changed.
bool read_only(int dir, const fs::path& canonical, const struct stat& st) {
  const fs::path leaf = canonical.filename();
  return (st.st_mode & 0222) == 0 || ::faccessat(dir, leaf.c_str(), W_OK, AT_EACCESS) != 0;
}

// What follows a temporary file's stem: ".qv-", a process id and "-" with the nanoseconds.
constexpr std::size_t kTemporaryTagRoom = 4 + 10 + 1 + 20;

// The temporary files of writers that were killed on the way: their names carry their process's
// id, and that process is gone. Anything else is left alone.
void remove_stale_temporaries(int dir, const std::string& stem) {
  const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* list = ::fdopendir(list_fd);
  if (list == nullptr) {
    ::close(list_fd);
    return;
  }
  const std::string prefix = stem + ".qv-";
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() || *end != '-' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(list), entry->d_name, 0);
  }
  ::closedir(list);
}

}  // namespace

std::string normalise_doc_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out.push_back('\n');
    } else if (c == '\0') {
      out.append(kReplacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_markdown_name(const fs::path& path) {
  // fs::path gives ".md" for "notes.md" and nothing for ".md" or "..", as wanted.
  std::string ext = path.filename().extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return ext == ".md" || ext == ".markdown";
}

std::string doc_handle(const fs::path& canonical) {
  return "doc-" + sha256_hex(lossy_utf8(canonical.native())).substr(0, 16);
}

Result<fs::path> resolve_doc_path(std::string_view given, const std::vector<fs::path>& places) {
  // Every system call would end the name at the NUL, so "notes.txt\0.md" would open notes.txt.
  if (given.find('\0') != std::string_view::npos) {
    return failf("a document path may not hold a NUL character: {}", normalise_doc_text(given));
  }
  const fs::path path(given);
  if (!is_markdown_name(path)) return failf("not a markdown file: {}", given);
  if (climbs(path)) return failf("a document path may not climb out of its folder with ..: {}", given);

  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return failf("file no longer exists: {}", given);
  if (!fs::is_regular_file(status)) return failf("not a file: {}", given);
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return failf("cannot resolve path: {}", given);
  // A Markdown name may be a link to any file: the file it leads to is what would be shown and
  // written.
  if (!is_markdown_name(canonical)) return failf("not a markdown file: {} (it leads to {})", given, shown_path(canonical));

  for (const auto& place : places) {
    fs::path root = fs::canonical(place, ec);
    if (!ec && inside(canonical, root)) return canonical;
  }
  return failf("not in your home, transcripts or agent folders, so Quorvel won't open it: {}", given);
}

Result<DocContent> load_doc(const fs::path& canonical) {
  TRY(UniqueFd dir, open_folder(canonical));
  TRY(OpenFile file, open_file_in(dir.get(), canonical));
  TRY(Loaded loaded, read_open(file, canonical));
  return std::move(loaded.content);
}

Result<DocWriteOutcome> write_doc(const fs::path& canonical, std::string_view text, std::string_view expected_hash,
                                  bool crlf) {
  return write_doc(canonical, text, expected_hash, crlf, {});
}

Result<DocWriteOutcome> write_doc(const fs::path& canonical, std::string_view text, std::string_view expected_hash,
                                  bool crlf, const std::function<void()>& before_replace) {
  TRY(UniqueFd folder, open_folder(canonical));
  const int dir = folder.get();
  TRY(OpenFile file, open_file_in(dir, canonical));
  TRY(Loaded before, read_open(file, canonical));
  if (before.content.hash != expected_hash) return conflict(std::move(before.content));
  if (read_only(dir, canonical, file.st)) return failf("the file is read-only, so Quorvel won't change it: {}", before.content.path);

  const std::string bytes = merged_bytes(before.raw, text, crlf);
  const std::string stem = temporary_stem(canonical.has_filename() ? lossy_utf8(canonical.filename().native()) : "doc",
                                          kTemporaryTagRoom);
  const std::string tmp = fmt::format("{}.qv-{}-{}", stem, ::getpid(), nanos_since_epoch());
  const fs::path leaf = canonical.filename();
  const char* name = leaf.c_str();

  auto discard = [&](Error error) -> Result<DocWriteOutcome> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(std::move(error));
  };
  UniqueFd fd{::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.get() < 0) return fail_errno(errno);
  if (auto wrote = write_all(fd.get(), bytes); !wrote) return discard(wrote.error());
  if (::fsync(fd.get()) != 0) return discard(Error(os_error_text(errno)));
  (void)::fchmod(fd.get(), before.mode);
  if (before_replace) before_replace();

  // Another program may have saved while the new text was being written: its version is never
  // replaced unseen. The look goes through the folder's descriptor, as the rename will.
  struct stat now {};
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !(identity_of(now) == before.identity)) {
    auto again = open_file_in(dir, canonical);
    if (!again) return discard(again.error());
    auto current = read_open(*again, canonical);
    if (!current) return discard(current.error());
    if (current->content.hash != expected_hash) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return conflict(std::move(current->content));
    }
  }
  if (auto closed = fd.close(); !closed) return discard(closed.error());
  if (::renameat(dir, tmp.c_str(), dir, name) != 0) return discard(Error(os_error_text(errno)));
  // The rename reaches the disk with the folder's own flush; a failure there changes nothing the
  // caller can act on.
  if (UniqueFd sync{::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; sync.valid()) (void)::fsync(sync.get());
  remove_stale_temporaries(dir, stem);
  // The digest of what a read finds now: a lone CR or a NUL in the text reads back changed, and
  // the page must not take its own write for another program's.
  return DocWriteOutcome{true, {}, sha256_hex(normalise_doc_text(bytes))};
}

Json to_json(const DocContent& c) {
  return Json{{"path", c.path}, {"name", c.name}, {"text", c.text}, {"hash", c.hash}, {"crlf", c.crlf}};
}

Json to_json(const DocWriteOutcome& o) {
  if (o.written) return Json{{"kind", "written"}, {"hash", o.hash}};
  return Json{{"kind", "conflict"}, {"text", o.text}, {"hash", o.hash}};
}

}  // namespace quorvel::commands
