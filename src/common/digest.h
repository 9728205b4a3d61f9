#pragma once
// Content digests: SHA-256 through OpenSSL, written as 64 lower-case hexadecimal digits.

#include <string>
#include <string_view>

namespace quorvel {

std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel
