#include "platform/wav_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel::platform {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

Result<SampleFormat> sample_format(std::uint16_t tag, std::uint16_t bits) {
  if (tag == kFormatPcm) {
    switch (bits) {
      case 8: return SampleFormat::U8;
      case 16: return SampleFormat::I16;
      case 32: return SampleFormat::I32;
      default: break;
    }
  } else if (tag == kFormatFloat) {
    switch (bits) {
      case 32: return SampleFormat::F32;
      case 64: return SampleFormat::F64;
      default: break;
    }
  } else {
    return failf("unsupported WAV format tag {}", tag);
  }
  return failf("unsupported WAV sample width: {} bits", bits);
}

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  WavReader reader;
  reader.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!reader.file_) return fail(Error(os_error_text(errno)).context("cannot open " + path.string()));
  std::FILE* f = reader.file_.get();
  const std::string where = path.string();

  std::array<unsigned char, 12> riff{};
  if (std::fread(riff.data(), 1, riff.size(), f) != riff.size() ||
      std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return failf("{} is not a WAV file", where);
  }
  bool have_format = false;
  while (true) {
    std::array<unsigned char, 8> head{};
    if (std::fread(head.data(), 1, head.size(), f) != head.size()) {
      return failf("{} has no {} chunk", where, have_format ? "data" : "fmt");
    }
    const std::uint32_t size = le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      if (size < 16 || size > 64) return failf("{} has a malformed fmt chunk", where);
      std::array<unsigned char, 64> fmt{};
      if (std::fread(fmt.data(), 1, size, f) != size) return failf("{} is truncated", where);
      if (size % 2 == 1) std::fgetc(f);
      std::uint16_t tag = le16(fmt.data());
      const std::uint16_t channels = le16(fmt.data() + 2);
      const std::uint32_t rate = le32(fmt.data() + 4);
      const std::uint16_t bits = le16(fmt.data() + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return failf("{} has a malformed fmt chunk", where);
        tag = le16(fmt.data() + 24);  // the sub-format GUID begins with the plain tag
      }
      TRY(SampleFormat format, sample_format(tag, bits));
      if (channels == 0 || rate == 0) return failf("{} has no channels or no sample rate", where);
      reader.config_ = StreamConfig{rate, channels, format};
      have_format = true;
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      if (!have_format) return failf("{} has its data before its fmt chunk", where);
      reader.remaining_ = size;
      return reader;
    } else {
      const long skip = static_cast<long>(size) + static_cast<long>(size % 2);
      if (std::fseek(f, skip, SEEK_CUR) != 0) return failf("{} is truncated", where);
    }
  }
}

Result<void> WavReader::read_frames(std::size_t max_frames, std::vector<std::byte>& out) {
  const std::size_t frame = frame_bytes();
  std::uint64_t want = std::uint64_t(max_frames) * frame;
  if (want > remaining_) want = remaining_ - remaining_ % frame;
  out.resize(static_cast<std::size_t>(want));
  const std::size_t got = std::fread(out.data(), 1, out.size(), file_.get());
  if (got < out.size() && std::ferror(file_.get())) return fail_errno(errno);
  out.resize(got - got % frame);
  remaining_ = got < want ? 0 : remaining_ - got;
  return {};
}

}  // namespace quorvel::platform
