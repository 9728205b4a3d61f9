// The perfect hash of the embedded page: SipHash against OpenSSL's, and generated tables that give
// every key its own slot.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <set>

#include <fmt/format.h>

#include "ui/perfect_hash.h"

namespace quorvel::ui {
namespace {

// OpenSSL's SipHash with 16-byte output and the given round counts.
Sip128 reference(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& bytes, unsigned c, unsigned d) {
  std::uint8_t key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, bytes.data(), bytes.size()), 1);
  std::uint8_t out[16];
  std::size_t written = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &written, sizeof out), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  Sip128 h;
  for (int i = 7; i >= 0; --i) {
    h.h1 = (h.h1 << 8) | out[i];
    h.h2 = (h.h2 << 8) | out[8 + i];
  }
  return h;
}

TEST(SipHash, MatchesOpenSslForEveryTailLength) {
  const std::pair<unsigned, unsigned> variants[] = {{1, 3}, {2, 4}};
  for (auto [c, d] : variants) {
    for (std::size_t length = 0; length <= 33; ++length) {
      std::vector<std::uint8_t> bytes(length);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      const Sip128 want = reference(0, 0x0123456789abcdefULL, bytes, c, d);
      const Sip128 got = siphash128(0, 0x0123456789abcdefULL, bytes, static_cast<int>(c), static_cast<int>(d));
      EXPECT_EQ(got.h1, want.h1) << "SipHash-" << c << "-" << d << ", " << length << " bytes";
      EXPECT_EQ(got.h2, want.h2) << "SipHash-" << c << "-" << d << ", " << length << " bytes";
    }
  }
}

TEST(PerfectHash, GivesEveryKeyASlotOfItsOwn) {
  const std::size_t sizes[] = {1, 2, 5, 6, 58, 300};
  for (std::size_t size : sizes) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < size; ++i) keys.push_back(fmt::format("/assets/file-{}.js", i));
    auto table = generate_perfect_hash(keys, 7);
    ASSERT_TRUE(table) << size << ": " << table.error().what();
    EXPECT_EQ(table->displacements.size(), (size + 4) / 5);
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t slot = slot_of(keys[i], table->hash_key, table->displacements, size);
      EXPECT_EQ(table->slots[slot], i) << keys[i];
      slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), size);
  }
}

TEST(PerfectHash, RefusesRepeatedAndMissingKeys) {
  EXPECT_FALSE(generate_perfect_hash(std::vector<std::string>{}, 1));
  EXPECT_FALSE(generate_perfect_hash(std::vector<std::string>{"/a", "/b", "/a"}, 1));
}

}  // namespace
}  // namespace quorvel::ui
