#pragma once
// The random ids of usage statistics: the installation's salt (a UUID v4 as 32 hex digits) and
// time-ordered event and onboarding-run ids (UUID v7, hyphenated).

#include <cstdint>
#include <string>

namespace quorvel::usage {

std::string new_salt();
std::string new_uuid_v7(std::uint64_t unix_ms);

}  // namespace quorvel::usage
