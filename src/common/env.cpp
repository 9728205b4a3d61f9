#include "common/env.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace quorvel {

std::optional<std::uint64_t> env_whole_number(const char* name, std::uint64_t max, std::string_view target) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc() && end == s.data() + s.size() && value >= 1 && value <= max) return value;
  log::warn(target, "{} must be a whole number from 1 to {}, not {}; using the default", name, max, s);
  return std::nullopt;
}

}  // namespace quorvel
