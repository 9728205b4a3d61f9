// Whisper ggml files: one that passes the whole-file check loads in whisper.cpp and transcribes a
// second. The input edits a sound micro model (a file whisper.cpp would run), so that mutations
// reach the records behind the header: a 4-byte length to cut the file to (0: keep it whole), then
// edits of 4-byte offset, 1-byte length and that many bytes. An input that begins with the ggml
// magic is the file itself.
#include <cstring>
#include <vector>

#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "models/ggml_model_file.h"
#include "support/ggml_tiny_writer.h"
#include "transcriber/whisper_engine.h"

using namespace quorvel;

namespace {

std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

std::string edited_model(const std::uint8_t* data, std::size_t size) {
  static const std::string sound = test::ggml_model_bytes(test::micro_model());
  std::string file = sound;
  if (size < 4) return file;
  const std::uint32_t cut = u32_at(data);
  for (std::size_t at = 4; at + 5 <= size;) {
    const std::uint32_t offset = u32_at(data + at) % static_cast<std::uint32_t>(file.size());
    const std::size_t len = std::min<std::size_t>(data[at + 4], size - at - 5);
    const std::size_t fits = std::min(len, file.size() - offset);
    std::memcpy(file.data() + offset, data + at + 5, fits);
    at += 5 + len;
  }
  if (cut != 0) file.resize(cut % file.size());
  return file;
}

}  // namespace

QUORVEL_FUZZ_TARGET(ggml) {
  static const bool quiet = [] {
    route_whisper_log();
    return true;
  }();
  (void)quiet;
  const bool raw = size >= 4 && std::memcmp(data, "lmgg", 4) == 0;
  const std::string file = raw ? std::string(fuzz::as_text(data, size)) : edited_model(data, size);
  const auto path = fuzz::scratch_dir() / "model.bin";
  fuzz::put_file(path, file);
  if (!check_ggml_model_file(path)) return 0;
  auto engine = load_whisper_engine(path);
  FUZZ_CHECK(engine.has_value());
  const std::vector<float> second(16'000, 0.0f);
  (void)(*engine)->transcribe(second, "en");
  return 0;
}
