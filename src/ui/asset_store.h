#pragma once
// The page's files, carried inside the program: each one brotli stream in a read-only table found
// through a perfect hash of its path ("/index.html", "/assets/<name>-<hash>.js"), and the
// content-security hashes of the scripts. Nothing is copied at start-up; `get` decodes into a new
// buffer on every call and may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/perfect_hash.h"

namespace quorvel::ui {

struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

class AssetStore {
 public:
  AssetStore() = default;
  // Every span refers to constant data that outlives the store.
  AssetStore(std::uint64_t hash_key, std::span<const Displacement> displacements, std::span<const AssetEntry> entries,
             std::span<const std::string_view> script_hashes);

  // The entry stored under exactly this path, or nullptr.
  const AssetEntry* find(std::string_view path) const;
  // The decoded bytes of that asset; nothing when it is not stored or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  // Every entry, in table order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The script hashes for a page: all of them, in path order ('sha256-<base64>' with the quotes).
  std::vector<std::string_view> script_hashes(std::string_view page) const;

 private:
  std::uint64_t hash_key_ = 0;
  std::span<const Displacement> displacements_;
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// Decodes one complete brotli stream; nothing when it is not one.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

// The files of the page built into this program.
const AssetStore& embedded_assets();

}  // namespace quorvel::ui
