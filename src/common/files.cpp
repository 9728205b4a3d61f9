#include "common/files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "common/unicode_text.h"
#include "common/unique_fd.h"

namespace quorvel {
namespace {

Result<void> fsync_dir(const fs::path& dir) {
  UniqueFd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.get() < 0) return fail_errno(errno);
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail_errno(errno);
  return {};
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string fs_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Result<std::optional<UniqueFd>> open_regular_if_present(const fs::path& path, int flags, mode_t mode) {
  UniqueFd f{::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode)};
  if (!f.valid()) {
    if (errno == ENOENT) return std::nullopt;
    // A FIFO opened for writing with no reader: not a file to write either way.
    if (errno == ENXIO) return fail(std::string(kNotRegularFile));
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) return fail(std::string(kSymbolicLink));
    return fail_errno(errno);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  return f;
}

namespace {

Result<std::string> read_all(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<UniqueFd> open_regular(const fs::path& path, int flags, mode_t mode) {
  TRY(std::optional<UniqueFd> f, open_regular_if_present(path, flags, mode));
  if (!f) return fail_errno(ENOENT);
  return std::move(*f);
}

Result<std::string> read_file(const fs::path& path) {
  TRY(UniqueFd f, open_regular(path, O_RDONLY));
  return read_all(f.get());
}

Result<std::string> read_own_file(const fs::path& path) {
  TRY(UniqueFd f, open_regular(path, O_RDONLY | O_NOFOLLOW));
  return read_all(f.get());
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  TRY(std::optional<UniqueFd> f, open_regular_if_present(path, O_RDONLY, 0));
  if (!f) return std::nullopt;
  return read_all(f->get());
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               const AtomicWrite& options) {
  fs::path tmp = options.tmp_path;
  if (tmp.empty()) {
    const std::string leaf = target.filename().native();
    tmp = leaf.size() + 4 <= NAME_MAX ? fs::path(target.native() + ".tmp")
                                      : target.parent_path() / (temporary_stem(leaf, 4) + ".tmp");
  }
  {
    TRY(UniqueFd f, open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC, options.mode));
    if (options.exact_mode && ::fchmod(f.get(), options.mode) != 0) return fail_errno(errno);
    TRY_VOID(write_all(f.get(), bytes));
    if (options.durable && ::fdatasync(f.get()) != 0) return fail_errno(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno(errno);
  if (options.durable) {
    // The rename itself reaches the disk only with the folder's own flush.
    (void)fsync_dir(target.parent_path());
  }
  return {};
}

std::string temporary_stem(std::string_view name, std::size_t room) {
  const std::size_t keep = NAME_MAX > room + 1 ? NAME_MAX - room - 1 : 0;
  return "." + std::string(utf8_prefix(name, keep));
}

static Result<void> create_dirs_with_mode(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TRY_VOID(create_dirs_with_mode(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail_errno(errno);
  if (!fs::is_directory(dir, ec)) return fail_errno(ENOTDIR);
  return {};
}

Result<void> create_private_dirs(const fs::path& dir) { return create_dirs_with_mode(dir, 0700); }
Result<void> create_dirs(const fs::path& dir) { return create_dirs_with_mode(dir, 0777); }

Result<int> open_append(const fs::path& path) {
  TRY(UniqueFd f, open_regular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW));
  return f.release();
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // One replacement for the longest start of a sequence that went wrong, as UTF-8 decoders do.
    std::size_t bad = 1;
    while (bad < len && i + bad < bytes.size() && (static_cast<unsigned char>(bytes[i + bad]) & 0xC0) == 0x80) ++bad;
    out.append("\xEF\xBF\xBD");
    i += bad;
  }
  return out;
}

}  // namespace quorvel
