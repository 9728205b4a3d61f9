#include "transcriber/token_text.h"

#include <algorithm>
#include <string_view>

#include "common/unicode_text.h"

namespace quorvel {

namespace {

constexpr std::string_view kWordStart = "\u2581";

std::string display_text(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  while (!token.empty()) {
    if (token.starts_with(kWordStart)) {
      out += ' ';
      token.remove_prefix(kWordStart.size());
    } else {
      out += token.front();
      token.remove_prefix(1);
    }
  }
  return out;
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a number appended to `text` must be set apart: it follows a word of two letters or
// more, or the article "a".
bool number_needs_space(std::string_view text) {
  std::size_t letters = 0;
  char32_t last_letter = 0;
  while (auto c = last_code_point(text)) {
    if (!is_alphabetic(c->value)) break;
    if (letters == 0) last_letter = c->value;
    ++letters;
    if (letters >= 2) return true;
    text.remove_suffix(c->size);
  }
  return letters == 1 && last_letter == U'a';
}

bool is_special(std::string_view token) {
  return token.size() >= 2 && token.front() == '<' && token.back() == '>' && token != "<unk>";
}

}  // namespace

std::string tokens_to_text(const Vocabulary& vocabulary, std::span<const std::int32_t> tokens) {
  std::string text;
  for (std::int32_t id : tokens) {
    if (id < 0 || static_cast<std::size_t>(id) >= vocabulary.size()) continue;
    const std::string& token = vocabulary.tokens[static_cast<std::size_t>(id)];
    std::string display = display_text(token);
    if (!text.empty() && !display.starts_with(' ') && all_ascii_digits(display) && number_needs_space(text)) {
      display.insert(display.begin(), ' ');
    }
    if (!is_special(token)) text += display;
  }
  return std::string(trim_white_space(text));
}

}  // namespace quorvel
