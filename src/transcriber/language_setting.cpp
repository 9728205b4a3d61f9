#include "transcriber/language_setting.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace quorvel {

LanguageSetting parse_language_setting(std::string_view text) {
  std::vector<std::string> kept;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view part = trim_white_space(text.substr(0, comma));
    if (part == "auto") return {};
    if (!part.empty() && std::find(kept.begin(), kept.end(), part) == kept.end()) kept.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  switch (kept.size()) {
    case 0: return {};
    case 1: return {LanguageSetting::Kind::One, std::move(kept)};
    default: return {LanguageSetting::Kind::Set, std::move(kept)};
  }
}

}  // namespace quorvel
