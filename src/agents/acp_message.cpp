#include "agents/acp_message.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include <fmt/format.h>

#include "common/files.h"

namespace quorvel::agents {

namespace {

using json::Json;

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

struct Scan {
  bool too_deep = false;
  std::string_view id;
};

// One pass over a line, before anything is built from it: whether it nests deeper than the
// limit, and the bytes of the outermost object's "id" value. The text need not be valid JSON
// here; the parse that follows refuses what is not.
Scan scan(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  Scan out;
  int depth = 0;
  // At the outermost object's level: whether the next string is a key, whether the key just read
  // is "id", and where the value of "id" began.
  bool expect_key = false;
  bool key_is_id = false;
  std::size_t id_start = npos;
  auto end_id = [&](std::size_t at) {
    if (id_start == npos) return;
    out.id = trim_blanks(text.substr(id_start, at - id_start));
    id_start = npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        const std::size_t start = i + 1;
        for (i = start; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;  // the escaped character
        }
        if (i >= text.size()) return out;
        if (depth == 1 && expect_key) {
          key_is_id = text.substr(start, i - start) == "id";
          expect_key = false;
        }
        break;
      }
      case '{':
      case '[':
        if (++depth > json::kMaxDepth) {
          out.too_deep = true;
          return out;
        }
        if (depth == 1) expect_key = text[i] == '{';
        break;
      case '}':
      case ']':
        if (depth == 1) end_id(i);
        --depth;
        break;
      case ':':
        if (depth == 1 && key_is_id) {
          id_start = i + 1;
          key_is_id = false;
        }
        break;
      case ',':
        if (depth == 1) {
          end_id(i);
          expect_key = true;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// A strict reader of one JSON text that keeps only what a text chunk needs: it walks the text
// once, skipping every value it is not asked for, and fails on anything that is not JSON.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view text) : t_(text) {}

  std::optional<TextChunk> read() {
    std::optional<std::string> method, kind, type, text;
    bool has_id = false;
    bool ok = object([&](std::string_view key) {
      if (key == "method") return string(method);
      if (key == "id") has_id = true;
      if (key != "params") return skip();
      // A member given twice counts with its last value, as in a message read whole.
      kind.reset(), type.reset(), text.reset();
      return object([&](std::string_view k) {
        if (k != "update") return skip();
        kind.reset(), type.reset(), text.reset();
        return object([&](std::string_view u) {
          if (u == "sessionUpdate") return string(kind);
          if (u != "content") return skip();
          type.reset(), text.reset();
          return object([&](std::string_view c) {
            if (c == "type") return string(type);
            if (c == "text") return string(text);
            return skip();
          });
        });
      });
    });
    blanks();
    if (!ok || i_ != t_.size() || has_id || method != "session/update" || type != "text" || !text) return std::nullopt;
    if (kind != "agent_message_chunk" && kind != "agent_thought_chunk") return std::nullopt;
    return TextChunk{kind == "agent_thought_chunk", std::move(*text)};
  }

 private:
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    blanks();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  // An object whose members `member` reads (or skips), given each key. Any other value where an
  // object is expected is skipped and read as absent, as a member of the wrong type is.
  template <typename Member>
  bool object(Member member) {
    blanks();
    if (i_ < t_.size() && t_[i_] != '{') return skip();
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::optional<std::string> key;
      if (!string(key) || !key || !take(':') || !member(std::string_view(*key))) return false;
    } while (take(','));
    return take('}');
  }
  // A string into `out`; any other value is skipped and leaves `out` absent.
  bool string(std::optional<std::string>& out) {
    blanks();
    if (i_ >= t_.size()) return false;
    if (t_[i_] != '"') {
      out.reset();
      return skip();
    }
    ++i_;
    std::string s;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\' && static_cast<unsigned char>(t_[i_]) >= 0x20) ++i_;
      s.append(t_.substr(start, i_ - start));
      if (i_ >= t_.size() || static_cast<unsigned char>(t_[i_]) < 0x20) return false;
      if (t_[i_++] == '"') break;
      if (i_ >= t_.size()) return false;
      switch (char e = t_[i_++]) {
        case '"':
        case '\\':
        case '/':
          s += e;
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
            i_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp < 0xE000) {
            return false;
          }
          utf8(s, *cp);
          break;
        }
        default:
          return false;
      }
    }
    if (!is_valid_utf8(s)) return false;
    out = std::move(s);
    return true;
  }
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > t_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  static void utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Any one value, checked and passed over.
  bool skip() {
    blanks();
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '"': {
        std::optional<std::string> ignored;
        return string(ignored);
      }
      case '{':
        return object([this](std::string_view) { return skip(); });
      case '[':
        ++i_;
        if (take(']')) return true;
        do {
          if (!skip()) return false;
        } while (take(','));
        return take(']');
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whose value a double holds: the full parser
  // refuses a number that overflows one, and a line must read the same both ways.
  bool number() {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t start = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > start;
    };
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return finite_number(t_.substr(start, i_ - start));
  }

  static bool finite_number(std::string_view literal) {
    // Read in the C locale, as JSON writes a decimal point whatever the user's locale says.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(literal);
    return std::isfinite(::strtod_l(copy.c_str(), nullptr, c_locale));
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<TextChunk> read_text_chunk(std::string_view line) {
  // The scan that goes before keeps nesting within bounds for this reader's recursion.
  if (scan(line).too_deep) return std::nullopt;
  return ChunkReader(line).read();
}

Result<AcpMessage> parse_acp_message(std::string_view line) {
  Scan s = scan(line);
  if (s.too_deep) return failf("nested deeper than {} levels", json::kMaxDepth);
  Json body = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return fail("not JSON");
  if (!body.is_object()) return fail("not a JSON object");
  AcpMessage m{std::move(body), {}};
  if (auto id = m.body.find("id"); id != m.body.end()) {
    // A key spelt with escapes is not found by the scan; such an id goes back in our own spelling,
    // and so does one whose key is given again later with escapes (the later one is the id).
    bool same = false;
    if (!s.id.empty()) {
      auto written = json::parse_strict(s.id);
      same = written && *written == *id;
    }
    m.raw_id = same ? std::string(s.id) : json::compact(*id);
  }
  return m;
}

AcpField AcpField::operator[](std::string_view key) const {
  if (value_ == nullptr || !value_->is_object()) return {};
  auto it = value_->find(key);
  return it == value_->end() ? AcpField() : AcpField(*it);
}

std::optional<std::string_view> AcpField::text() const {
  if (value_ == nullptr || !value_->is_string()) return std::nullopt;
  return std::string_view(value_->get_ref<const std::string&>());
}

std::optional<std::int64_t> AcpField::integer() const {
  if (value_ == nullptr) return std::nullopt;
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value_->is_number_integer()) return value_->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> AcpField::count() const {
  if (value_ == nullptr || !value_->is_number_unsigned()) return std::nullopt;
  auto v = value_->get<std::uint64_t>();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

bool AcpField::flag() const { return value_ != nullptr && value_->is_boolean() && value_->get<bool>(); }

}  // namespace quorvel::agents
