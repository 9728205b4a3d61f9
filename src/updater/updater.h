#pragma once
// Updates of a self-contained installation: a signed feed names the newest version with its notes
// and a signed program file; the program file in place is replaced when the user may write it, and
// a restart runs the new one with the same arguments.
//
// The feed is JSON at the configured address, signed by "<address>.minisig":
//   { "version": "1.2.0", "notes": "…", "date": "…", "notes_i18n": { "de": { "notes": "…",
//     "changelog_path": "/…" } }, "url": "https://…/quorvel", "signature": "<.minisig text>" }

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "updater/minisign.h"

namespace quorvel::updater {

namespace fs = std::filesystem;

struct UpdateConfig {
  // Empty: no feed, so no check.
  std::string feed_url;
  // The minisign public key the feed and the program are signed with.
  std::string public_key;
};

// The build's feed and key, each replaced by QUORVEL_UPDATE_FEED / QUORVEL_UPDATE_KEY when set.
UpdateConfig update_config_from_environment();

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  // The whole feed, for the per-language notes.
  json::Json raw;
};

// Negative, zero or positive as `a` is older than, the same as or newer than `b`: dotted numbers
// compared as numbers, a leading "v" ignored, a pre-release ("-rc.1") older than its release.
int compare_versions(std::string_view a, std::string_view b);

// The offer of a feed whose signature was checked: nothing when it names no newer version than
// `current_version`; an error when it is no object or lacks the version, address or signature.
Result<std::optional<UpdateOffer>> read_feed(std::string_view feed, std::string_view current_version);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
};

class Updater {
 public:
  Updater(UpdateConfig config, std::string current_version, fs::path program,
          const HttpClient& http = shared_http_client());

  bool has_feed() const { return !config_.feed_url.empty(); }
  const fs::path& program() const { return program_; }

  // The offer when the signed feed names a newer version; nothing when there is no feed or no
  // newer version. A feed that does not verify is an error, and nothing of it is used.
  // `cancel` ends a transfer in progress with the error "cancelled".
  Result<std::optional<UpdateOffer>> check(const std::atomic<bool>* cancel = nullptr) const;
  // Downloads the offer's program file, checks its signature and puts it in place of the program.
  Result<void> download_and_install(const UpdateOffer& offer, const DownloadEvents& events,
                                    const std::atomic<bool>* cancel = nullptr) const;

 private:
  Result<MinisignKey> key() const;

  UpdateConfig config_;
  std::string current_version_;
  fs::path program_;
  const HttpClient& http_;
};

// Puts `bytes` in place of the program file: a temporary file in the same folder, synced, given
// the program's mode, then renamed over it. Fails without touching it when the user may not write
// the file or its folder.
Result<void> replace_program(const fs::path& program, std::string_view bytes);

// The running program's own file, resolved now (after a replacement /proc/self/exe names the
// deleted file).
fs::path running_program();
// The arguments this process was started with, its name first.
std::vector<std::string> running_arguments();
// Replaces this process by `program` with `arguments` (the name first); answers only on failure.
Result<void> exec_program(const fs::path& program, const std::vector<std::string>& arguments);

}  // namespace quorvel::updater
