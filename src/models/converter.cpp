#include "models/converter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/unique_fd.h"
#include "models/ggml_encoding.h"
#include "models/ggml_model_file.h"
#include "models/whisper_mel_filters.h"

namespace quorvel {
namespace {

using json::Json;

// Values converted at a time: whole q5_0 blocks.
constexpr std::size_t kChunkValues = 1 << 16;

Result<void> pread_exact(int fd, char* out, std::size_t want, std::uint64_t offset) {
  while (want > 0) {
    ssize_t n = ::pread(fd, out, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("unexpected end of file");
    out += n;
    want -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct SafetensorsFile {
  std::filesystem::path path;
  UniqueFd fd;
  SafetensorsHeader header;
};

Result<SafetensorsFile> open_safetensors(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return fail(opened.error().context(fmt::format("opening {}", path.string())));
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error(os_error_text(errno)).context(fmt::format("opening {}", path.string())));
  std::uint64_t position = 0;
  ByteSource source = [&fd, &position](char* out, std::size_t want) -> Result<void> {
    TRY_VOID(pread_exact(fd.get(), out, want, position));
    position += want;
    return {};
  };
  auto header = read_safetensors_header(source, static_cast<std::uint64_t>(st.st_size));
  if (!header) return fail(header.error().context(path.string()));
  return SafetensorsFile{path, std::move(fd), std::move(*header)};
}

// Writes the file's records to the sink; every integer written as i32 must fit one.
class RecordWriter {
 public:
  explicit RecordWriter(const ByteSink& sink) : sink_(sink) {}

  Result<void> i32(std::uint64_t value, std::string_view what) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return failf("{} ({}) does not fit a 32-bit model file field", what, value);
    }
    return raw_i32(static_cast<std::int32_t>(value));
  }
  Result<void> raw_i32(std::int32_t value) {
    char b[4];
    std::memcpy(b, &value, 4);
    return bytes({b, 4});
  }
  Result<void> bytes(std::string_view b) { return sink_(b); }

 private:
  const ByteSink& sink_;
};

// 16-bit values widened one by one; the widening is a template argument so that it inlines.
template <float (*Widen)(std::uint16_t)>
void widen_halves(const char* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, in + 2 * i, 2);
    out[i] = Widen(h);
  }
}

}  // namespace

Result<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error().context(fmt::format("reading {}", path.string())));
  auto parsed = json::parse_lenient(*text);
  if (!parsed) return fail(parsed.error().context(fmt::format("parsing {}", path.string())));
  return parsed;
}

void tensor_to_f32(std::string_view bytes, SafetensorsDtype dtype, std::vector<float>& out) {
  const std::size_t size = dtype_size(dtype);
  const std::size_t n = bytes.size() / size;
  out.resize(n);
  const char* p = bytes.data();
  switch (dtype) {
    case SafetensorsDtype::F32:
      std::memcpy(out.data(), p, n * 4);
      break;
    case SafetensorsDtype::F16:
      widen_halves<f16_to_f32>(p, n, out.data());
      break;
    case SafetensorsDtype::BF16:
      widen_halves<bf16_to_f32>(p, n, out.data());
      break;
  }
}

void encode_tensor(std::span<const float> values, GgmlType type, std::string& out) {
  switch (type) {
    case GgmlType::F32:
      append_f32(values, out);
      break;
    case GgmlType::F16:
      append_f16(values, out);
      break;
    case GgmlType::Q5_0:
      append_q5_0(values, out);
      break;
  }
}

Result<void> convert_checkpoint(const std::filesystem::path& config_path, const std::filesystem::path& vocab_path,
                                const std::vector<std::filesystem::path>& safetensors_paths, QuantType quant,
                                const ByteSink& sink, const ConvertProgress& progress,
                                const std::atomic<bool>* cancel) {
  TRY(auto config, read_json_file(config_path));
  TRY(auto hparams, read_whisper_hparams(config));
  auto vocab_text = read_file(vocab_path);
  if (!vocab_text) return fail(vocab_text.error().context(fmt::format("reading {}", vocab_path.string())));
  auto tokens = read_token_map(*vocab_text);
  if (!tokens) return fail(tokens.error().context(fmt::format("parsing {}", vocab_path.string())));

  std::vector<SafetensorsFile> files;
  std::uint64_t total = 0;
  for (const auto& path : safetensors_paths) {
    TRY(auto file, open_safetensors(path));
    // Extents lie inside their file, so the sum of a few files cannot overflow.
    for (const auto& t : file.header) total += t.len;
    files.push_back(std::move(file));
  }

  RecordWriter out(sink);
  TRY_VOID(out.raw_i32(static_cast<std::int32_t>(kGgmlMagic)));
  for (std::int32_t v : {hparams.n_vocab, hparams.n_audio_ctx, hparams.n_audio_state, hparams.n_audio_head,
                         hparams.n_audio_layer, hparams.n_text_ctx, hparams.n_text_state, hparams.n_text_head,
                         hparams.n_text_layer, hparams.n_mels}) {
    TRY_VOID(out.raw_i32(v));
  }
  TRY_VOID(out.raw_i32(quant_ftype(quant)));

  const auto filters = whisper_mel_filters(hparams.n_mels);
  TRY_VOID(out.raw_i32(hparams.n_mels));
  TRY_VOID(out.raw_i32(kMelFftBins));
  TRY_VOID(out.bytes({reinterpret_cast<const char*>(filters.data()), filters.size() * sizeof(float)}));

  TRY_VOID(out.i32(tokens->size(), "the vocabulary's size"));
  for (const auto& token : *tokens) {
    TRY_VOID(out.i32(token.size(), "a token's length"));
    TRY_VOID(out.bytes(token));
  }

  std::set<std::string, std::less<>> names;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> written;
  std::uint64_t done = 0;
  std::vector<char> raw;
  std::vector<float> values;
  std::string encoded;
  for (auto& file : files) {
    for (const auto& t : file.header) {
      TRY(auto mapped, map_tensor_name(t.name));
      done += t.len;
      if (std::holds_alternative<SkipTensor>(mapped)) {
        if (progress) progress(done, total);
        continue;
      }
      const auto& name = std::get<std::string>(mapped);
      if (auto expected = expected_checkpoint_shape(name, hparams); expected && *expected != t.shape) {
        return failf("{} is {} where config.json says {}", t.name, shape_text(t.shape), shape_text(*expected));
      }
      TRY(auto layout, tensor_layout(name, t.shape, quant));

      TRY_VOID(out.i32(layout.ne.size(), "a tensor's rank"));
      TRY_VOID(out.i32(name.size(), "a tensor name's length"));
      TRY_VOID(out.raw_i32(static_cast<std::int32_t>(layout.type)));
      for (auto n : layout.ne) TRY_VOID(out.i32(static_cast<std::uint64_t>(n), "a tensor's dimension"));
      TRY_VOID(out.bytes(name));
      // The data goes through in pieces of whole q5_0 blocks, so the buffers stay small and are
      // reused from tensor to tensor; every extent was checked to lie inside its file.
      const std::uint64_t chunk = kChunkValues * dtype_size(t.dtype);
      for (std::uint64_t at = 0; at < t.len; at += chunk) {
        if (cancel != nullptr && cancel->load()) return fail("cancelled");
        const auto n = static_cast<std::size_t>(std::min(chunk, t.len - at));
        raw.resize(n);
        if (auto r = pread_exact(file.fd.get(), raw.data(), n, t.offset + at); !r) {
          return fail(r.error().context(fmt::format("reading {}", t.name)));
        }
        tensor_to_f32({raw.data(), n}, t.dtype, values);
        encoded.clear();
        encode_tensor(values, layout.type, encoded);
        TRY_VOID(out.bytes(encoded));
      }

      if (!names.insert(name).second) return failf("{} appears twice", name);
      written.emplace_back(name, std::move(layout.ne));
      if (progress) progress(done, total);
    }
  }
  TRY_VOID(check_tensor_set(hparams, written));
  return {};
}

Result<void> convert_job(const ConvertJob& job, const ConvertProgress& progress) {
  TRY(UniqueFd out, open_regular(job.partial_path, O_WRONLY | O_CREAT | O_TRUNC, 0644));

  std::string buffer;
  buffer.reserve(8192);
  auto flush = [&]() -> Result<void> {
    TRY_VOID(write_all(out.get(), buffer));
    buffer.clear();
    return {};
  };
  ByteSink sink = [&](std::string_view bytes) -> Result<void> {
    if (buffer.size() + bytes.size() > 8192) {
      TRY_VOID(flush());
      // Large pieces (tensor data) go straight through rather than through the buffer.
      if (bytes.size() >= 8192) return write_all(out.get(), bytes);
    }
    buffer.append(bytes);
    return {};
  };
  TRY_VOID(convert_checkpoint(job.checkpoint_dir / "config.json", job.vocab_path, job.safetensors_paths, job.quant,
                              sink, progress, job.cancel));
  TRY_VOID(flush());
  if (::fdatasync(out.get()) != 0) return fail_errno(errno);
  TRY_VOID(out.close());
  // What was written is read back as whisper.cpp will read it before it takes the model's place.
  TRY_VOID(check_ggml_model_file(job.partial_path, "the converted file"));
  if (::rename(job.partial_path.c_str(), job.model_path.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace quorvel
