#pragma once
// File-system helpers with the program's rules: whole-file writes go through "<name>.tmp" and a
// rename, files of user data are created 0600 and their folders 0700.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel {

namespace fs = std::filesystem;

// The error text of a failed file-system call, as the system words it.
std::string fs_error_text(const std::error_code& ec);

inline constexpr std::string_view kNotRegularFile = "not a regular file";
// What an open with O_NOFOLLOW says of a symbolic link in place of the file.
inline constexpr std::string_view kSymbolicLink = "a symbolic link, which Quorvel does not follow";

// Opens a file of the program's own folders (the data folder, the transcripts folder) without
// ever waiting on it: a FIFO, device or socket put where such a file belongs is refused at once
// with kNotRegularFile, where a plain open would block the thread until a peer came. `flags` are
// open(2)'s; O_CLOEXEC and O_NONBLOCK are added (the latter changes nothing for a regular file).
// A file it creates gets `mode`.
Result<UniqueFd> open_regular(const fs::path& path, int flags, mode_t mode = 0600);
// As open_regular, with a missing file told apart from every other failure: nothing when no file
// has that name.
Result<std::optional<UniqueFd>> open_regular_if_present(const fs::path& path, int flags, mode_t mode = 0600);

// The whole content of a regular file; anything else (a folder, a FIFO, a device) fails with
// kNotRegularFile without waiting for it.
Result<std::string> read_file(const fs::path& path);
// As read_file, but a symbolic link in place of the file fails with kSymbolicLink: for the
// program's own files, where a link would send its reads elsewhere.
Result<std::string> read_own_file(const fs::path& path);
// As read_file, or nothing when no file has that name. Missing is decided by the open itself: a
// file that another thread creates or deletes around the call is either read or missing, never an
// error, as it can be when a failed read is followed by an existence check.
Result<std::optional<std::string>> read_file_if_present(const fs::path& path);
// True when the path exists (a failing status query counts as missing).
bool path_exists(const fs::path& path);
// True when the path names an entry, a dangling symbolic link included.
bool entry_exists(const fs::path& path);

struct AtomicWrite {
  // The temporary file; defaults to the target's name with ".tmp" appended (a name too long for
  // that gets a shorter one, see temporary_stem).
  fs::path tmp_path;
  unsigned mode = 0600;
  // fsync the file before the rename and the folder after it.
  bool durable = true;
  // The new file gets `mode` exactly, whatever the umask (it takes over an existing file's mode).
  bool exact_mode = false;
};

// Writes `bytes` to the temporary file (created or truncated), then renames it over `target`.
// When the rename fails the temporary file stays with the new contents.
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               const AtomicWrite& options = {});

// The start of a temporary file's name made beside the file `name`: a dot and as much of `name`
// as leaves `room` bytes for what the caller adds within the system's limit on a file name (cut at
// a character start). A name near the limit thus still gets a temporary file it can be renamed from.
std::string temporary_stem(std::string_view name, std::size_t room);

// Creates a folder and its missing parents; folders this call creates get mode 0700.
Result<void> create_private_dirs(const fs::path& dir);
// Creates a folder and its missing parents with the default mode (folders the user owns and shares).
Result<void> create_dirs(const fs::path& dir);

// Opens (creating with mode 0600 when missing) a file of the program's own for appending; returns
// the descriptor. A symbolic link in its place is refused (kSymbolicLink), never written through.
Result<int> open_append(const fs::path& path);
// Writes all of `bytes` to a descriptor, retrying short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Valid UTF-8, without overlong forms or surrogates.
bool is_valid_utf8(std::string_view bytes);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvel
