#include "app/paths.h"

#include <sys/stat.h>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "platform/known_folders.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPathsLog = "quorvel_lib::paths";

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (s.starts_with('/')) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto slash = s.find('/', pos);
    auto part = s.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? s.size() : slash + 1;
    if (part.empty()) continue;
    // "." is dropped except at the very start of a relative path.
    if (part == "." && !(out.empty() && s.starts_with("./"))) continue;
    out.push_back(part);
  }
  return out;
}

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Result<fs::path> app_data_dir() {
  auto base = platform::local_data_dir();
  if (!base) return fail("no data directory");
  return *base / kAppIdentifier;
}

Result<fs::path> ensure_app_data_dir() {
  TRY(fs::path dir, app_data_dir());
  TRY_VOID(create_private_dirs(dir));
  // The folder holds settings that may carry API keys: keep it the user's alone.
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<fs::path> default_transcripts_dir() {
  auto docs = platform::documents_dir();
  if (!docs) return fail("no documents directory");
  return *docs / "Quorvel";
}

Result<fs::path> resolve_transcripts_dir(const std::optional<std::string>& configured) {
  TRY(fs::path fallback, default_transcripts_dir());
  fs::path candidate = (configured && !is_blank(*configured)) ? fs::path(*configured) : fallback;
  // A relative folder would land wherever the program happened to start; refuse it like a
  // folder the file system refuses.
  Result<void> created = candidate.is_absolute()
                             ? create_dirs(candidate)
                             : Result<void>(failf("not an absolute path: {}", candidate.string()));
  if (created) return candidate;
  if (same_components(candidate, fallback)) return fail(created.error());
  log::warn(kPathsLog, "transcripts directory {} unavailable ({}); falling back to {}",
            candidate.string(), created.error().what(), fallback.string());
  TRY_VOID(create_dirs(fallback));
  return fallback;
}

Result<fs::path> agents_catalog_path() {
  TRY(fs::path dir, app_data_dir());
  return dir / "agents-catalog.json";
}

}  // namespace quorvel
