#pragma once
// The perfect hash that finds an embedded file by its path: SipHash-1-3 with 128-bit output over
// the path's bytes, split into a bucket number and two numbers that the bucket's displacement pair
// turns into a slot (hash and displace). The build chooses the key and the displacements so that
// every stored path has a slot of its own; a lookup is one hash, one displacement and one
// comparison, and a path that is not stored fails the comparison.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvel::ui {

struct Sip128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

// SipHash with `c` compression and `d` finalisation rounds and 128-bit output (the reference
// algorithm's 16-byte variant); the map uses c = 1, d = 3.
Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, int c = 1, int d = 3);

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

// The slot of `key` in a table of `entries` slots with the given displacements (at least one).
std::size_t slot_of(std::string_view key, std::uint64_t hash_key, std::span<const Displacement> displacements,
                    std::size_t entries);

struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // slots[s] is the index in the input of the key that lands in slot s.
  std::vector<std::size_t> slots;
};

// Finds a key and displacements (one pair per five keys, rounded up) that give each of the
// distinct `keys` a slot of its own, trying hash keys drawn from `seed`.
Result<PerfectHash> generate_perfect_hash(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace quorvel::ui
