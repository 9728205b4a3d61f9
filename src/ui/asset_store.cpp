#include "ui/asset_store.h"

#include <brotli/decode.h>

#include <memory>

namespace quorvel::ui {

AssetStore::AssetStore(std::uint64_t hash_key, std::span<const Displacement> displacements,
                       std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
    : hash_key_(hash_key), displacements_(displacements), entries_(entries), script_hashes_(script_hashes) {}

const AssetEntry* AssetStore::find(std::string_view path) const {
  if (entries_.empty() || displacements_.empty()) return nullptr;
  const AssetEntry& entry = entries_[slot_of(path, hash_key_, displacements_, entries_.size())];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> AssetStore::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->compressed);
}

std::vector<std::string_view> AssetStore::script_hashes(std::string_view) const {
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  // Text compresses about three to one; the buffer grows as needed.
  out.resize(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t written = 0;
  for (;;) {
    std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t available_out = out.size() - written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean this is not one complete stream.
      if (available_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream cut short
  }
}

}  // namespace quorvel::ui
