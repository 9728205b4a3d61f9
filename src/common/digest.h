#pragma once
// Content digests and the byte texts around them, through OpenSSL: SHA-256 (as 64 lower-case
// hexadecimal digits or as its 32 bytes), base64 in its standard and URL-safe forms, and random
// bytes from the system's cryptographic source.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel {

std::string sha256_hex(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);
// Standard base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// `count` bytes from the cryptographic random source; fails only when the source does.
Result<std::string> random_bytes(std::size_t count);

}  // namespace quorvel
