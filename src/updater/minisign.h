#pragma once
// Minisign-compatible Ed25519 signatures: the public key line, the .minisig file with its trusted
// comment, and the check of both signatures (the file's and the trusted comment's).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::updater {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// The key from its base64 line ("RWQ…") or from a whole .pub file (comment line, then the key).
Result<MinisignKey> parse_public_key(std::string_view text);

// Checks `signature_file` (the text of a .minisig) over `message`: the signature algorithm "Ed"
// (the message itself) or "ED" (its BLAKE2b-512 hash), the key id, the signature, and the global
// signature over the signature and the trusted comment. Answers the trusted comment.
Result<std::string> verify_signature(const MinisignKey& key, std::string_view message,
                                     std::string_view signature_file);

}  // namespace quorvel::updater
