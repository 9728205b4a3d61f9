#pragma once
// The app-state snapshot that the four application events carry: the machine, the main settings,
// the transcription set-up, installed models, calendars, agents, MCP, git and storage, as 35 keys
// in a fixed order (absent optional values left out). fill_snapshot is pure; the measuring helpers
// beside it touch the disk and are run by the minute loop, never under a lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "settings/config.h"

namespace quorvel::usage {

// The machine's facts, collected once per run without starting any program.
struct SystemFacts {
  std::optional<std::string> os_version;
  std::optional<std::string> locale;
  std::optional<std::string> hw_chip;
  std::optional<std::uint32_t> hw_ram_gb;
  std::uint32_t hw_cores = 1;
  std::string platform = "linux-x86_64";
};
SystemFacts collect_system_facts();

// The pieces of collect_system_facts, over the texts they read.
std::optional<std::string> os_release_name(std::string_view os_release);
std::optional<std::string> cpu_model_name(std::string_view cpuinfo);
std::optional<std::uint32_t> ram_gb(std::string_view meminfo);
// The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that names a language, as "en-US".
std::optional<std::string> locale_name(std::string_view language, std::string_view lc_all,
                                       std::string_view lc_messages, std::string_view lang);

// What the minute loop measured for one snapshot.
struct SnapshotMeasures {
  std::vector<std::string> models_installed;  // usage names, runs of equal names collapsed
  std::optional<float> speed;                 // real-time factor of the running transcriber
  std::uint32_t git_remotes = 0;
  bool git_repo = false;
  std::uint32_t days_on_disk = 0;
  bool mcp_stdio_link = false;
};

json::Json fill_snapshot(const Config& config, const SystemFacts& facts, const json::Json& agent_catalog,
                         const SnapshotMeasures& measures);

// "auto" unless the setting is a comma list of 2- or 3-letter lower-case codes.
std::string normalize_languages(std::string_view setting);
// Entries of the folder whose extension is exactly "jsonl"; 0 when it cannot be listed.
std::uint32_t count_day_files(const std::filesystem::path& folder);
// The usage names of the installed models, catalogue first, then custom ones.
std::vector<std::string> installed_model_names(const std::filesystem::path& data_dir, const Config& config);
// Whether the folder lies in a git work tree and how many remotes its repository has, read from
// the repository's own files (no git process).
struct GitFacts {
  std::uint32_t remotes = 0;
  bool repo = false;
};
GitFacts inspect_git_repo(const std::filesystem::path& folder);
// The helper is a symbolic link whose target is exactly `exe`.
bool links_to(const std::filesystem::path& helper, const std::filesystem::path& exe);

}  // namespace quorvel::usage
