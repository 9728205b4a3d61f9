#include "common/json.h"

#include <limits>
#include <set>

namespace quorvel::json {
namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// The keys seen in one open object, and the last of them (empty while inside an array).
struct ObjectFrame {
  std::set<std::string, std::less<>> keys;
  std::string last_key;
};

// "line L column C" of a byte, as the library words positions.
std::string position_of(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string strip_library_prefix(std::string message) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (!message.empty() && message.front() == '[') {
    auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

template <typename T>
Result<void> read_unsigned(const Json& v, T& out, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, type_name));
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) return fail(invalid_value(v, type_name));
  return fail(invalid_type(v, type_name));
}

}  // namespace

namespace {

// The one parser behind both entry points: refuses NUL bytes (the library takes one for the end of
// the text and would ignore what follows) and deep nesting, and hands every key to `on_key` with the
// open objects around it and whether the key is repeated in its object.
template <typename OnKey>
Result<Json> parse_checked(std::string_view text, OnKey&& on_key) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("unexpected NUL byte at {}", position_of(text, nul)));
  }
  std::vector<ObjectFrame> frames;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        frames.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        frames.pop_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        // Keys inside an array belong to its elements, not to the member holding the array.
        if (!frames.empty()) frames.back().last_key.clear();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        bool repeated = !frames.back().keys.insert(key).second;
        on_key(frames, repeated, key);
        frames.back().last_key = std::move(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& dup) {
    return fail(duplicate_field(dup.key));
  } catch (const TooDeep&) {
    return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const nlohmann::json::exception& e) {
    return fail(strip_library_prefix(e.what()));
  }
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // The library skips a byte-order mark on its own; for us it is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  return parse_checked(text, [](const std::vector<ObjectFrame>&, bool repeated, const std::string& key) {
    if (repeated) throw DuplicateKey{key};
  });
}

Result<Json> parse_lenient(std::string_view text,
                           const std::function<void(const KeyPath& path, const std::string& key)>& on_repeat) {
  return parse_checked(text, [&](const std::vector<ObjectFrame>& frames, bool repeated, const std::string& key) {
    if (!repeated || !on_repeat) return;
    KeyPath path;
    path.reserve(frames.size() - 1);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) path.push_back(frames[i].last_key);
    on_repeat(path, key);
  });
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", compact(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(got), expected));
}
Error invalid_value(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(got), expected));
}
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}
Error unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return Error(fmt::format("unknown variant `{}`, expected one of {}", got, list));
}
Error invalid_length(std::size_t got, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", got, expected));
}

Result<void> read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}
Result<void> read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}
Result<void> read_value(const Json& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
Result<void> read_value(const Json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Result<void> read_value(const Json& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Result<void> read_value(const Json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value(v, "i64"));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  return fail(invalid_type(v, "i64"));
}
Result<void> read_value(const Json& v, double& out) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}
Result<void> read_value(const Json& v, std::pair<std::string, std::string>& out) {
  if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2) return fail(invalid_length(v.size(), "a tuple of size 2"));
  TRY_VOID(read_value(v[0], out.first));
  TRY_VOID(read_value(v[1], out.second));
  return {};
}

namespace detail {
Result<void> check_struct_shape(const Json& v, std::string_view name) {
  if (v.is_object() || v.is_array()) return {};
  return fail(invalid_type(v, fmt::format("struct {}", name)));
}
}  // namespace detail

}  // namespace quorvel::json
