#pragma once
// The header of a safetensors file: where each tensor's bytes lie, its shape and element type.
// One reader serves files on disk and headers fetched from the hub by byte range.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

enum class SafetensorsDtype { F32 = 0, F16 = 1, BF16 = 2 };

std::size_t dtype_size(SafetensorsDtype dtype);

struct SafetensorsTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;  // absolute file offset of the first byte: 8 + n + begin
  std::uint64_t len = 0;     // end - begin
  SafetensorsDtype dtype = SafetensorsDtype::F32;
  bool operator==(const SafetensorsTensor&) const = default;
};

// A file's tensors, sorted by offset (equal offsets keep the header's order).
using SafetensorsHeader = std::vector<SafetensorsTensor>;

inline constexpr std::uint64_t kMaxSafetensorsHeader = 16u * 1024 * 1024;

// Reads exactly `want` bytes into `out` or fails (the source ended early or could not be read).
using ByteSource = std::function<Result<void>(char* out, std::size_t want)>;

// A source over bytes in memory; it fails once they are used up.
ByteSource memory_source(std::string_view bytes);

// Reads the 8-byte length, the JSON header and nothing beyond it. With the file's size given,
// every tensor's bytes must lie inside the file; extents may never overlap.
Result<SafetensorsHeader> read_safetensors_header(const ByteSource& source,
                                                  std::optional<std::uint64_t> file_size = std::nullopt);

}  // namespace quorvel
