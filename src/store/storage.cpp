#include "store/storage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/log.h"
#include "platform/known_folders.h"
#include "store/path_parts.h"

namespace quorvel {
namespace {

constexpr std::string_view kStorageLog = "quorvel_lib::storage";
constexpr std::string_view kSpotlightMarker = ".metadata_never_index";

Result<void> flush_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail_errno(err);
  return {};
}

// Puts a second name for `from` at `to`: a hard link, or a copy flushed to disk where links are
// not possible (another file system, or one without links).
Result<void> place_file(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) {
    auto error = fail(fs_error_text(ec));
    // A copy cut short is ours to remove; a file that was there before is not.
    if (ec != std::errc::file_exists) fs::remove(to, ec);
    return error;
  }
  auto flushed = flush_path(to, O_RDONLY);
  if (!flushed) {
    fs::remove(to, ec);
    return flushed;
  }
  return {};
}

Result<std::vector<fs::path>> day_files_of(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status) && path.extension() == ".jsonl") files.push_back(path);
  }
  if (ec) return fail(fs_error_text(ec));
  return files;
}

Result<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(fs_error_text(ec));
  std::sort(names.begin(), names.end());
  return names;
}

void carry_spotlight_marker(const fs::path& current, const fs::path& next) {
  auto old_marker = current / kSpotlightMarker;
  if (!path_exists(old_marker)) return;
  auto new_marker = next / kSpotlightMarker;
  if (!path_exists(new_marker)) {
    int fd = ::open(new_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      log::warn(kStorageLog, "couldn't create {} — check Spotlight indexing", new_marker.string());
      return;
    }
    ::close(fd);
  }
  std::error_code ec;
  fs::remove(old_marker, ec);
}

}  // namespace

json::Json to_json(const StorageInfo& info) {
  json::Json j = json::Json::object();
  j["dir"] = info.dir;
  j["display"] = info.display;
  return j;
}

std::string display_path(const fs::path& folder, const std::optional<fs::path>& home) {
  if (!home) return folder.string();
  if (same_folder(folder, *home)) return "~";
  if (is_below(folder, *home)) return "~/" + relative_below(folder, *home).string();
  return folder.string();
}

StorageInfo storage_info(const fs::path& folder) {
  return StorageInfo{folder.string(), display_path(folder, platform::home_dir())};
}

Result<MoveReport> move_transcripts_folder(const fs::path& current, const fs::path& next) {
  if (current == next || same_folder(current, next)) return fail("that's already the transcripts folder");
  if (is_below(next, current)) return fail("can't move a folder into itself");

  std::error_code ec;
  bool current_exists = fs::exists(current, ec);
  if (ec) return fail(fs_error_text(ec));
  if (!current_exists) {
    TRY_VOID(create_dirs(next));
    return MoveReport{};
  }
  if (fs::exists(next, ec) && !fs::is_directory(next, ec)) return failf("{} is not a folder", next.string());

  TRY(std::vector<fs::path> files, day_files_of(current));
  for (const auto& file : files) {
    auto target = next / file.filename();
    if (fs::exists(fs::symlink_status(target, ec))) {
      return failf("{} already has a file called {}", next.string(), file.filename().string());
    }
  }
  TRY_VOID(create_dirs(next));

  // Place every file first; the originals stay until all of them have a place in `next`.
  std::vector<fs::path> placed;
  for (const auto& file : files) {
    auto target = next / file.filename();
    auto done = place_file(file, target);
    if (done) {
      placed.push_back(target);
      continue;
    }
    for (const auto& copy : placed) {
      fs::remove(copy, ec);
      if (ec) log::warn(kStorageLog, "couldn't remove the copy {}: {}", copy.string(), fs_error_text(ec));
    }
    return fail(Error(fmt::format("moving {}", file.string()), done.error()));
  }
  (void)flush_path(next, O_RDONLY | O_DIRECTORY);

  // From here on every day file is in `next`; what fails now is only left over in `current`.
  for (const auto& file : files) {
    fs::remove(file, ec);
    if (ec) log::warn(kStorageLog, "couldn't remove {} after moving it: {}", file.string(), fs_error_text(ec));
  }
  carry_spotlight_marker(current, next);

  MoveReport report;
  report.moved = files.size();
  auto left = entry_names(current);
  if (!left) {
    log::warn(kStorageLog, "couldn't list what is left in {}: {}", current.string(), left.error().what());
    return report;
  }
  report.left_behind = std::move(*left);
  if (!report.left_behind.empty()) {
    log::info(kStorageLog, "left {} non-transcript file(s) in {}", report.left_behind.size(), current.string());
  } else {
    fs::remove(current, ec);
    if (ec) log::warn(kStorageLog, "couldn't remove {}: {}", current.string(), fs_error_text(ec));
  }
  return report;
}

Result<std::uint64_t> cleanup_leftover_wavs(const fs::path&) { return 0; }

Result<void> check_folder_writable(const fs::path& folder) {
  const fs::path probe = folder / ".quorvel-write-check";
  auto fd = open_regular(probe, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fail(fd.error());
  auto written = write_all(fd->get(), "\n");
  fd->reset();
  std::error_code ec;
  fs::remove(probe, ec);
  return written;
}

}  // namespace quorvel
