#pragma once
// Unicode character properties over UTF-8 text, for code that must classify characters the way the
// Unicode standard does rather than the way the C locale does.

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The Unicode Alphabetic property (letters, letter numbers and the marks that belong to letters).
bool is_alphabetic(char32_t c);

// The text without leading and trailing White_Space characters. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes it takes in UTF-8
};
// The first and the last code point of valid UTF-8 text; nothing for the empty text.
std::optional<CodePoint> first_code_point(std::string_view text);
std::optional<CodePoint> last_code_point(std::string_view text);

// The longest start of the text that holds at most `max_bytes` bytes and does not split a
// character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The words of the text between runs of White_Space characters; a byte that is not valid UTF-8
// counts as part of a word.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quorvel
