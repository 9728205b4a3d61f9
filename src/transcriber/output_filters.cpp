#include "transcriber/output_filters.h"

#include <array>
#include <unordered_set>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "common/unicode_text.h"

namespace quorvel {

namespace {

// Calls `f` with each code point of valid UTF-8 text.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  while (auto c = first_code_point(text)) {
    f(c->value);
    text.remove_prefix(c->size);
  }
}

void append_utf8(std::string& out, char32_t c) {
  std::array<char, 4> bytes{};
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(bytes.data()), n, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(bytes.data(), static_cast<std::size_t>(n));
}

// The full lower-case mapping of one character (it may become more than one: U+0130 gives two).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  std::array<UChar, 2> in{};
  std::int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in.data(), in_len, 2, static_cast<UChar32>(c), error);
  std::array<UChar, 8> lowered{};
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len = u_strToLower(lowered.data(), lowered.size(), in.data(), in_len, "", &status);
  if (error || U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (std::int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(lowered.data(), i, len, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

// Each white-space-separated piece reduced to its alphanumeric characters, lower-cased; pieces
// that lose everything are left out.
std::vector<std::string> normalized_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for_each_code_point(text, [&](char32_t c) {
    if (is_white_space(c)) {
      end_word();
    } else if (is_alphanumeric(c)) {
      append_lower(word, c);
    }
  });
  end_word();
  return words;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { append_lower(out, c); });
  return out;
}

// Credits that models trained on subtitles learned to write over silence.
constexpr std::array<std::string_view, 13> kCreditPhrases{
    "titulky vytvořil", "titulky přeložil", "titulky pro", "titulky:", "www.titulky", "titulky.com",
    "přepis:",          "korektura:",       "amara.org",   "subtitles by", "subtitle by", "transcription by",
    "captioned by",
};

}  // namespace

std::optional<std::string> clean_transcript_text(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text.find("\u266A") != std::string_view::npos || text.find("\u266B") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string kept;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char open = text[i];
    char close = open == '[' ? ']' : open == '(' ? ')' : open == '*' ? '*' : '\0';
    if (close == '\0') {
      kept.push_back(open);
      continue;
    }
    std::size_t end = text.find(close, i + 1);
    if (end == std::string_view::npos) break;
    i = end;
  }
  std::string out;
  std::string_view rest = kept;
  bool pending_space = false;
  while (auto c = first_code_point(rest)) {
    std::string_view bytes = rest.substr(0, c->size);
    rest.remove_prefix(c->size);
    if (is_white_space(c->value)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_repetitive(std::string_view text) {
  std::vector<std::string> words = normalized_words(text);
  if (words.size() < 6) return false;
  std::unordered_set<std::string> distinct(words.begin(), words.end());
  return static_cast<float>(words.size()) / static_cast<float>(distinct.size()) >= 2.4f;
}

bool is_subtitle_artifact(std::string_view text) {
  std::string lowered = lower_case_text(text);
  for (std::string_view phrase : kCreditPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  std::string joined;
  for (const std::string& word : normalized_words(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return joined == "konec" || joined == "konec videa";
}

}  // namespace quorvel
