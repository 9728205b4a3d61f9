#pragma once
// The language setting: automatic detection, one language, or a set to choose from.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct LanguageSetting {
  enum class Kind { Auto, One, Set };
  Kind kind = Kind::Auto;
  // Empty for Auto, one code for One, at least two distinct codes for Set, in the order given.
  std::vector<std::string> codes;
  bool operator==(const LanguageSetting&) const = default;
};

// Parses the comma-separated setting text. Codes are kept as written (no case folding, no
// validation); "auto" anywhere in the list means automatic detection.
LanguageSetting parse_language_setting(std::string_view text);

}  // namespace quorvel
