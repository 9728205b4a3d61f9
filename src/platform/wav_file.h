#pragma once
// Reading WAV files incrementally: the format from the header, then the sample data in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result.h"
#include "platform/audio_host.h"

namespace quorvel::platform {

class WavReader {
 public:
  // Reads the header: PCM of 8, 16 or 32 bits, or IEEE float of 32 or 64 bits, plain or
  // extensible.
  static Result<WavReader> open(const std::filesystem::path& path);

  const StreamConfig& config() const { return config_; }
  std::size_t frame_bytes() const { return sample_bytes(config_.format) * config_.channels; }

  // Reads up to `max_frames` whole frames into `out` (resized to what was read); an empty `out`
  // means the data has ended.
  Result<void> read_frames(std::size_t max_frames, std::vector<std::byte>& out);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  StreamConfig config_;
  // Bytes of sample data not yet read; the data chunk may claim more than the file holds.
  std::uint64_t remaining_ = 0;
};

}  // namespace quorvel::platform
