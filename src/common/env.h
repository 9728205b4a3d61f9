#pragma once
// Numbers from the environment: the settings (QUORVEL_…) that tests shorten or redirect.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// The whole number from 1 to `max` in the environment variable `name`. Nothing when the variable is
// unset or empty; nothing, with a warning under `target`, when it holds anything else.
std::optional<std::uint64_t> env_whole_number(const char* name, std::uint64_t max, std::string_view target);

}  // namespace quorvel
