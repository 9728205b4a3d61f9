#pragma once
// The random ids of usage statistics: the installation's salt (a UUID v4 as 32 hex digits) and
// time-ordered event and onboarding-run ids (UUID v7, hyphenated).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::usage {

std::string new_salt();
std::string new_uuid_v7(std::uint64_t unix_ms);
// A UUID in its hyphenated lower-case form of 36 characters.
bool is_uuid_text(std::string_view text);

}  // namespace quorvel::usage
