#include "usage/client_sanitizers.h"

#include <algorithm>

namespace quorvel {

std::string sanitize_client_name(std::string_view name) {
  bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
  if (name.empty() || name.size() > 64 || !printable) return "unknown";
  return std::string(name);
}

std::optional<std::string> sanitize_version(std::string_view version) {
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-';
  };
  if (version.empty() || version.size() > 32) return std::nullopt;
  if (version.front() < '0' || version.front() > '9') return std::nullopt;
  if (!std::all_of(version.begin(), version.end(), allowed)) return std::nullopt;
  return std::string(version);
}

}  // namespace quorvel
