#pragma once
// Strict JSON reading and exact JSON writing.
//
// Files whose format the program owns are read with parse_strict (a repeated key in one object,
// trailing text or a byte-order mark make the text unreadable) and then turned into records by
// read_struct, whose field tables give each key its type, its default and whether it is required.
// Error texts follow one pattern everywhere: "invalid type: string \"x\", expected a boolean",
// "missing field `id`", "duplicate field `kind`", "unknown variant `x`, expected one of ...".

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvel::json {

// Objects keep their members in insertion order, which is the order they are written in.
using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused while parsing. No text of ours comes near it, and
// copying, writing or freeing a value costs one level of recursion a level of nesting: a message of
// a few hundred kilobytes would otherwise end the process.
inline constexpr int kMaxDepth = 64;

// Parses one JSON value that may be surrounded by whitespace and nothing else. Also refused: a
// NUL byte anywhere, and nesting beyond kMaxDepth.
Result<Json> parse_strict(std::string_view text);

// The keys of the objects around a key, outermost first; the entry of an object whose value
// holding the key is an array element is empty.
using KeyPath = std::vector<std::string>;
// As parse_strict, except that a byte-order mark is skipped and a key repeated in one object keeps
// its last value, as most readers of foreign JSON do; `on_repeat`, when given, hears of each.
Result<Json> parse_lenient(std::string_view text,
                           const std::function<void(const KeyPath& path, const std::string& key)>& on_repeat = {});

// Compact form: no whitespace between tokens; non-ASCII written as UTF-8.
std::string compact(const Json& value);
// Pretty form: two spaces a level, ": " between key and value, empty arrays as [].
std::string pretty(const Json& value);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);

Error invalid_type(const Json& got, std::string_view expected);
Error invalid_value(const Json& got, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
Error invalid_length(std::size_t got, std::string_view expected);

// --- value readers: each checks the JSON type strictly and never converts -----------------------
Result<void> read_value(const Json& v, std::string& out);
Result<void> read_value(const Json& v, bool& out);
Result<void> read_value(const Json& v, std::uint16_t& out);
Result<void> read_value(const Json& v, std::uint32_t& out);
Result<void> read_value(const Json& v, std::uint64_t& out);
Result<void> read_value(const Json& v, std::int64_t& out);
Result<void> read_value(const Json& v, double& out);
Result<void> read_value(const Json& v, std::pair<std::string, std::string>& out);

template <typename T>
Result<void> read_value(const Json& v, std::optional<T>& out);
template <typename T>
Result<void> read_value(const Json& v, std::vector<T>& out);

// null reads as absent.
template <typename T>
Result<void> read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  TRY_VOID(read_value(v, inner));
  out = std::move(inner);
  return {};
}

template <typename T>
Result<void> read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    TRY_VOID(read_value(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// --- records -------------------------------------------------------------------------------
template <typename S>
struct FieldSpec {
  std::string_view key;
  bool required = false;
  std::function<Result<void>(S&, const Json&)> read;
};

enum class Presence { Optional, Required };

// A field read into a member with the member's own reader.
template <typename S, typename M>
FieldSpec<S> field(std::string_view key, M S::*member, Presence presence = Presence::Optional) {
  return FieldSpec<S>{key, presence == Presence::Required,
                      [member](S& s, const Json& v) { return read_value(v, s.*member); }};
}

// A field with a reader of its own.
template <typename S>
FieldSpec<S> field(std::string_view key, std::function<Result<void>(S&, const Json&)> read,
                   Presence presence = Presence::Optional) {
  return FieldSpec<S>{key, presence == Presence::Required, std::move(read)};
}

namespace detail {
Result<void> check_struct_shape(const Json& v, std::string_view name);
}

// Reads a record into `out`, which holds the defaults of the fields that may be missing.
// An object is read key by key (unknown keys skipped, keys compared exactly); an array is taken
// as the fields in table order, and elements missing at its end keep their defaults unless
// the field is required.
template <typename S>
Result<void> read_struct(const Json& v, std::string_view name, std::span<const FieldSpec<S>> fields,
                         S& out) {
  TRY_VOID(detail::check_struct_shape(v, name));
  std::vector<bool> seen(fields.size(), false);
  if (v.is_array()) {
    if (v.size() > fields.size()) {
      return fail(invalid_length(v.size(), fmt::format("struct {} with {} elements", name,
                                                       fields.size())));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      TRY_VOID(fields[i].read(out, v[i]));
      seen[i] = true;
    }
    for (std::size_t i = v.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        return fail(invalid_length(v.size(), fmt::format("struct {} with {} elements", name,
                                                         fields.size())));
      }
    }
    return {};
  }
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        TRY_VOID(fields[i].read(out, value));
        seen[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
  }
  return {};
}

template <typename S>
Result<void> read_struct(const Json& v, std::string_view name,
                         std::initializer_list<FieldSpec<S>> fields, S& out) {
  return read_struct(v, name, std::span<const FieldSpec<S>>(fields.begin(), fields.size()), out);
}

// Writes an optional text as the text or null.
inline Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace quorvel::json
