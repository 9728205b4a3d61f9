#pragma once
// Headers of hub files read by byte range, before anything is downloaded: the 48-byte ggml header
// and a safetensors file's header.

#include <optional>
#include <string_view>

#include "common/result.h"
#include "models/ggml_format.h"
#include "models/hub_client.h"
#include "models/safetensors.h"

namespace quorvel {

// Nothing when the hub answers other than 2xx or the bytes are not a whisper ggml header.
Result<std::optional<GgmlHeaderInfo>> read_remote_ggml_header(const HubClient& client, std::string_view repo,
                                                              std::string_view revision, std::string_view file);

// Two ranged reads: the 8-byte length, then the header itself (at most 16 MiB). With the file's
// size known from the hub's listing, every tensor must lie inside it.
Result<SafetensorsHeader> read_remote_safetensors_header(const HubClient& client, std::string_view repo,
                                                         std::string_view revision, std::string_view file,
                                                         std::optional<std::uint64_t> file_size = std::nullopt);

}  // namespace quorvel
