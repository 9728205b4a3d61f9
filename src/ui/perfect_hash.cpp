#include "ui/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace quorvel::ui {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Hashes {
  std::uint32_t g, f1, f2;
};

Hashes hashes_of(std::string_view key, std::uint64_t hash_key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const Sip128 h = siphash128(0, hash_key, {bytes, key.size()});
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

std::size_t slot_from(const Hashes& h, const Displacement& d, std::size_t entries) {
  const std::uint32_t mixed = d.second + h.f1 * d.first + h.f2;  // modulo 2^32 by type
  return mixed % entries;
}

}  // namespace

Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, int c, int d) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(bytes.data() + i);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  s.v2 ^= 0xee;
  s.rounds(d);
  Sip128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

std::size_t slot_of(std::string_view key, std::uint64_t hash_key, std::span<const Displacement> displacements,
                    std::size_t entries) {
  const Hashes h = hashes_of(key, hash_key);
  return slot_from(h, displacements[h.g % displacements.size()], entries);
}

Result<PerfectHash> generate_perfect_hash(std::span<const std::string> keys, std::uint64_t seed) {
  if (keys.empty()) return fail("a perfect hash needs at least one key");
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return fail("the keys of a perfect hash must be distinct");
  }
  const std::size_t n = keys.size();
  const std::size_t buckets_count = (n + 4) / 5;
  std::mt19937_64 random(seed);
  for (int attempt = 0; attempt < 64; ++attempt) {
    PerfectHash out;
    out.hash_key = random();
    std::vector<Hashes> hashes;
    hashes.reserve(n);
    for (const auto& k : keys) hashes.push_back(hashes_of(k, out.hash_key));
    std::vector<std::vector<std::size_t>> buckets(buckets_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_count].push_back(i);
    std::vector<std::size_t> order(buckets_count);
    std::iota(order.begin(), order.end(), 0);
    // The largest buckets take their places first, while most slots are still free.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    out.displacements.assign(buckets_count, {0, 0});
    constexpr std::size_t kUnused = static_cast<std::size_t>(-1);
    out.slots.assign(n, kUnused);
    bool placed_all = true;
    for (std::size_t b : order) {
      const auto& members = buckets[b];
      bool placed = members.empty();
      std::vector<std::size_t> taken;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          taken.clear();
          bool fits = true;
          for (std::size_t i : members) {
            const std::size_t s = slot_from(hashes[i], {d1, d2}, n);
            if (out.slots[s] != kUnused || std::find(taken.begin(), taken.end(), s) != taken.end()) {
              fits = false;
              break;
            }
            taken.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t j = 0; j < members.size(); ++j) out.slots[taken[j]] = members[j];
          out.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return out;
  }
  return fail("no perfect hash found for these keys");
}

}  // namespace quorvel::ui
