#pragma once
// Full Unicode lower-casing of UTF-8 text (the root locale's rules, final sigma included).

#include <string>
#include <string_view>

namespace quorvel {

std::string lower_case(std::string_view text);

}  // namespace quorvel
