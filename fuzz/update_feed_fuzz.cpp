// What the update server sends: the feed, its .minisig signature file, and the version it names.
// A signature that verifies a feed no longer does once the feed changes; an offer is made only of a
// newer version; versions compare as an order.
//
// The input is the feed, then after the first NUL the signature file. The key is fixed (from a
// seed of zeros), so seed inputs may hold signatures that verify.
#include <sodium.h>

#include <string>

#include "fuzz_target.h"
#include "updater/minisign.h"
#include "updater/updater.h"

using namespace quorvel;
using namespace quorvel::updater;

namespace {

const MinisignKey& fixed_key() {
  static const MinisignKey key = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {};
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    MinisignKey made;
    crypto_sign_seed_keypair(made.public_key.data(), secret, seed);
    made.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    return made;
  }();
  return key;
}

}  // namespace

QUORVEL_FUZZ_TARGET(update_feed) {
  const auto input = fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const auto feed = input.substr(0, nul);
  const auto signature = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  (void)parse_public_key(signature);
  if (verify_signature(fixed_key(), feed, signature)) {
    FUZZ_CHECK(!verify_signature(fixed_key(), std::string(feed) + " ", signature));
  }

  constexpr std::string_view current = "0.9.0";
  if (auto offer = read_feed(feed, current); offer && *offer) {
    FUZZ_CHECK(compare_versions((*offer)->version, current) > 0);
  }

  // The feed's version against the running one, and two texts of the input against each other.
  const auto half = input.substr(input.size() / 2);
  for (auto [a, b] : {std::pair{feed, current}, std::pair{half, feed}}) {
    FUZZ_CHECK(compare_versions(a, b) == -compare_versions(b, a));
    FUZZ_CHECK(compare_versions(a, a) == 0);
  }
  return 0;
}
