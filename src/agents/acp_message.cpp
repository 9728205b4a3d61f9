#include "agents/acp_message.h"

#include <limits>

#include <fmt/format.h>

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
        for (i = start;; ++i) {
          i = text.find_first_of("\"\\", i);
          if (i == npos) return out;
          if (text[i] == '"') break;
          ++i;  // the escaped character
        }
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

}  // namespace

Result<AcpMessage> parse_acp_message(std::string_view line) {
  Scan s = scan(line);
  if (s.too_deep) return failf("nested deeper than {} levels", json::kMaxDepth);
  Json body = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return fail("not JSON");
  if (!body.is_object()) return fail("not a JSON object");
  AcpMessage m{std::move(body), {}};
  if (auto id = m.body.find("id"); id != m.body.end()) {
    // A key spelt with escapes is not found by the scan; such an id goes back in our own spelling.
    m.raw_id = s.id.empty() ? json::compact(*id) : std::string(s.id);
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
