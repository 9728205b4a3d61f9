#include "models/ggml_model_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ggml.h>

#include "common/files.h"
#include "common/unique_fd.h"

namespace quorvel {
namespace {

// The file types whisper.cpp's own converters and quantiser write (f32, f16, q4_0, q4_1, q8_0,
// q5_0, q5_1, q2_k … q6_k); others map to weight types its CPU code may not run.
constexpr std::int32_t kWrittenFileTypes[] = {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14};
// No tensor name whisper.cpp creates is longer; a longer one cannot match and is not read.
constexpr std::int32_t kLongestName = 64;
// The least a tensor record takes: its three fields, one dimension, a name and one value.
constexpr std::uint64_t kSmallestRecord = 12 + 4 + 1 + 1;

std::int32_t i32_at(const char* bytes) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<std::int32_t>(v);
}

// A name as the file holds it, with bytes that are not printable ASCII escaped.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string type_text(std::int32_t type) {
  if (type >= 0 && type < GGML_TYPE_COUNT) {
    if (const char* name = ggml_type_name(static_cast<ggml_type>(type))) return name;
  }
  return fmt::format("type {}", type);
}

std::string ne_text(const std::int64_t (&ne)[3], int n_dims) {
  std::string out = "[";
  for (int i = 0; i < n_dims; ++i) out += fmt::format("{}{}", i ? ", " : "", ne[i]);
  return out + "]";
}

// Sequential reads of a file through one buffer, and seeks forward past what is not needed.
class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return fail(opened.error().what() == kNotRegularFile ? Error("it is not a file") : opened.error());
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    return FileReader(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  }

  std::uint64_t left() const { return size_ - pos_; }

  // Exactly n bytes; the caller has made sure that many are left.
  Result<void> read(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ < buffer_at_ || pos_ >= buffer_at_ + buffer_.size()) TRY_VOID(fill());
      const std::size_t offset = static_cast<std::size_t>(pos_ - buffer_at_);
      const std::size_t take = std::min(n, buffer_.size() - offset);
      std::memcpy(out, buffer_.data() + offset, take);
      out += take;
      n -= take;
      pos_ += take;
    }
    return {};
  }
  Result<std::int32_t> i32() {
    char b[4];
    TRY_VOID(read(b, 4));
    return i32_at(b);
  }
  void skip(std::uint64_t n) { pos_ += n; }

 private:
  FileReader(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  Result<void> fill() {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, left())));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      ssize_t n = ::pread(fd_.get(), buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      if (n == 0) return fail("the file became shorter while it was read");
      got += static_cast<std::size_t>(n);
    }
    buffer_at_ = pos_;
    return {};
  }

  // A page: the records lie megabytes apart, so a larger read would mostly fetch weights unread.
  static constexpr std::uint64_t kBuffer = 1 << 12;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t buffer_at_ = 0;
  std::vector<char> buffer_;
};

ggml_type tensor_type(WhisperTensor::Kind kind, ggml_type weights) {
  switch (kind) {
    case WhisperTensor::Kind::F32: return GGML_TYPE_F32;
    case WhisperTensor::Kind::Weight: return weights;
    case WhisperTensor::Kind::Conv: return weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  }
  return GGML_TYPE_F32;
}

ggml_type weight_type(std::int32_t ftype) {
  return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % 1000));
}

Result<void> check_tensors(FileReader& file, const WhisperDimensions& d, ggml_type weights) {
  const std::uint64_t count = whisper_tensor_count(d);
  // Every tensor must be in the file, so its size bounds how many layers are worth tracking.
  if (count > file.left() / kSmallestRecord) {
    return failf("too few bytes for {} encoder and {} decoder layers", d.n_audio_layer, d.n_text_layer);
  }
  std::vector<bool> seen(count);
  std::string name;
  while (file.left() > 0) {
    if (file.left() < 12) return fail("the file ends inside a tensor record");
    TRY(const std::int32_t n_dims, file.i32());
    TRY(const std::int32_t name_len, file.i32());
    TRY(const std::int32_t type, file.i32());
    if (n_dims < 1 || n_dims > 3) return failf("a tensor record with {} dimensions, where whisper.cpp reads 1 to 3", n_dims);
    if (name_len < 1 || name_len > kLongestName) return failf("a tensor record with a name of {} bytes", name_len);
    if (file.left() < 4 * static_cast<std::uint64_t>(n_dims) + static_cast<std::uint64_t>(name_len)) {
      return fail("the file ends inside a tensor record");
    }
    std::int64_t ne[3] = {1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
      TRY(ne[i], file.i32());
    }
    name.resize(static_cast<std::size_t>(name_len));
    TRY_VOID(file.read(name.data(), name.size()));

    auto expected = whisper_tensor(d, name);
    if (!expected) return failf("tensor {}, which whisper.cpp does not load for a model of this size", printable(name));
    if (seen[expected->index]) return failf("tensor {} twice", name);
    seen[expected->index] = true;
    // whisper.cpp compares three dimensions, a missing one counting as 1.
    std::int64_t want[3] = {1, 1, 1};
    std::copy(expected->ne.begin(), expected->ne.end(), want);
    if (!std::equal(std::begin(ne), std::end(ne), std::begin(want))) {
      return failf("tensor {} of shape {}, where whisper.cpp expects {}", name, ne_text(ne, n_dims),
                   ne_text(want, static_cast<int>(expected->ne.size())));
    }
    const ggml_type wanted = tensor_type(expected->kind, weights);
    if (type != wanted) return failf("tensor {} stored as {}, where whisper.cpp expects {}", name, type_text(type), type_text(wanted));

    // whisper.cpp counts values in 32 bits.
    const auto values = static_cast<unsigned __int128>(ne[0]) * static_cast<std::uint64_t>(ne[1]) * static_cast<std::uint64_t>(ne[2]);
    if (values > static_cast<unsigned __int128>(INT32_MAX)) return failf("tensor {} with more values than whisper.cpp counts", name);
    const auto bytes = static_cast<std::uint64_t>(values) * ggml_type_size(wanted) / static_cast<std::uint64_t>(ggml_blck_size(wanted));
    if (bytes > file.left()) return failf("the file ends inside the data of tensor {}", name);
    file.skip(bytes);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!seen[i]) return failf("no tensor {}", whisper_tensor_name(d, i));
  }
  return {};
}

}  // namespace

Result<void> check_whisper_dimensions(const WhisperDimensions& d, std::int32_t ftype) {
  if (d.n_vocab < 51864 || d.n_vocab > 51866) return failf("{} tokens, where whisper.cpp runs 51864 to 51866", d.n_vocab);
  if (d.n_audio_ctx != 1500) return failf("an audio context of {} positions, where whisper.cpp's encoder makes 1500", d.n_audio_ctx);
  if (d.n_text_ctx < 4) return failf("a text context of {} positions, too short for whisper.cpp's start sequence", d.n_text_ctx);
  if (d.n_audio_state <= 0 || d.n_text_state != d.n_audio_state) {
    return failf("an encoder width of {} and a decoder width of {}", d.n_audio_state, d.n_text_state);
  }
  if (d.n_audio_head <= 0 || d.n_audio_state % d.n_audio_head != 0) {
    return failf("{} encoder attention heads, which do not divide the width of {}", d.n_audio_head, d.n_audio_state);
  }
  if (d.n_text_head <= 0 || d.n_text_state % d.n_text_head != 0) {
    return failf("{} decoder attention heads, which do not divide the width of {}", d.n_text_head, d.n_text_state);
  }
  if (d.n_audio_layer <= 0 || d.n_text_layer <= 0) {
    return failf("{} encoder and {} decoder layers", d.n_audio_layer, d.n_text_layer);
  }
  if (d.n_mels != 80 && d.n_mels != 128) return failf("{} mel bins, where Whisper has 80 or 128", d.n_mels);
  if (std::find(std::begin(kWrittenFileTypes), std::end(kWrittenFileTypes), ftype % 1000) == std::end(kWrittenFileTypes)) {
    return failf("weight type {}, which whisper.cpp does not write", ftype % 1000);
  }
  // whisper.cpp keeps an f32 file's convolution kernels in f32, and its CPU code computes
  // convolutions from f16 kernels only: such a file loads, then aborts the process at the first
  // speech.
  if (ftype % 1000 == 0) return fail("weight type 0 (f32), whose convolutions whisper.cpp cannot run");
  const ggml_type weights = weight_type(ftype);
  const auto block = ggml_blck_size(weights);
  if (d.n_audio_state % block != 0) {
    return failf("a width of {}, which {} blocks of {} values do not divide", d.n_audio_state, ggml_type_name(weights), block);
  }
  return {};
}

Result<GgmlModelSummary> check_ggml_model_file(const std::filesystem::path& path) {
  TRY(auto file, FileReader::open(path));
  if (file.left() < kGgmlHeaderBytes) return fail("the file ends inside its header");
  char head[kGgmlHeaderBytes];
  TRY_VOID(file.read(head, sizeof head));
  if (!parse_ggml_header({head, sizeof head})) return fail("a header that is not a whisper model's");
  GgmlModelSummary summary;
  auto& d = summary.dims;
  d = {i32_at(head + 4), i32_at(head + 8), i32_at(head + 12), i32_at(head + 16), i32_at(head + 20),
       i32_at(head + 24), i32_at(head + 28), i32_at(head + 32), i32_at(head + 36), i32_at(head + 40)};
  summary.ftype = i32_at(head + 44);
  TRY_VOID(check_whisper_dimensions(d, summary.ftype));

  if (file.left() < 8) return fail("the file ends inside its mel filter block");
  TRY(const std::int32_t n_mel, file.i32());
  TRY(const std::int32_t n_fft, file.i32());
  if (n_mel != d.n_mels || n_fft != 201) {
    return failf("a mel filter block of {} × {} values, where whisper.cpp expects {} × 201", n_mel, n_fft, d.n_mels);
  }
  const std::uint64_t filters = static_cast<std::uint64_t>(n_mel) * 201 * 4;
  if (file.left() < filters) return fail("the file ends inside its mel filter block");
  file.skip(filters);

  if (file.left() < 4) return fail("the file ends inside its vocabulary");
  TRY(const std::int32_t tokens, file.i32());
  if (tokens < 0 || tokens > d.n_vocab) return failf("a vocabulary of {} tokens, more than the {} of its header", tokens, d.n_vocab);
  bool blank = false;
  for (std::int32_t i = 0; i < tokens; ++i) {
    if (file.left() < 4) return fail("the file ends inside its vocabulary");
    TRY(const std::int32_t length, file.i32());
    // whisper.cpp reads the length unsigned.
    const auto bytes = static_cast<std::uint32_t>(length);
    if (bytes > file.left()) return fail("the file ends inside its vocabulary");
    if (bytes == 1) {
      char c = 0;
      TRY_VOID(file.read(&c, 1));
      blank = blank || c == ' ';
    } else {
      file.skip(bytes);
    }
  }
  // Decoding looks this token up by its text (to keep a transcription from starting blank) and
  // throws where it is missing; every other token it looks up by text it may do without.
  if (!blank) return fail("a vocabulary without the token \" \", which whisper.cpp looks up while decoding");

  TRY_VOID(check_tensors(file, d, weight_type(summary.ftype)));
  summary.tensors = whisper_tensor_count(d);
  return summary;
}

Result<GgmlModelSummary> check_ggml_model_file(const std::filesystem::path& file, std::string_view what) {
  auto checked = check_ggml_model_file(file);
  if (!checked) return failf("{} is not a model whisper.cpp can run: {}", what, checked.error().what());
  return checked;
}

}  // namespace quorvel
