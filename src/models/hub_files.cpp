#include "models/hub_files.h"

#include <fmt/format.h>

namespace quorvel {

Result<std::optional<GgmlHeaderInfo>> read_remote_ggml_header(const HubClient& client, std::string_view repo,
                                                              std::string_view revision, std::string_view file) {
  TRY(auto bytes, fetch_range(client, repo, revision, file, 0, kGgmlHeaderBytes));
  if (!bytes) return std::optional<GgmlHeaderInfo>();
  return parse_ggml_header(*bytes);
}

Result<SafetensorsHeader> read_remote_safetensors_header(const HubClient& client, std::string_view repo,
                                                         std::string_view revision, std::string_view file,
                                                         std::optional<std::uint64_t> file_size) {
  TRY(auto length, fetch_range(client, repo, revision, file, 0, 8));
  if (!length || length->size() != 8) return failf("couldn't read {}", file);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*length)[static_cast<std::size_t>(i)]);
  if (n > kMaxSafetensorsHeader) return failf("{} is not a safetensors file", file);
  // A header longer than the file the hub lists is not fetched at all.
  if (file_size && 8 + n > *file_size) return failf("{} is not a safetensors file", file);
  TRY(auto header, fetch_range(client, repo, revision, file, 8, n));
  if (!header) return failf("couldn't read {}", file);
  const std::string bytes = *length + *header;
  return read_safetensors_header(memory_source(bytes), file_size);
}

}  // namespace quorvel
