#include "platform/window_state.h"

#include "common/files.h"
#include "common/json.h"

namespace quorvel::platform {

using json::Json;

namespace {

std::optional<int> int_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < -100000 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::optional<WindowGeometry> read_window_state(const std::filesystem::path& file, std::string_view label) {
  auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(label);
  if (it == parsed->end() || !it->is_object()) return std::nullopt;
  auto x = int_member(*it, "x");
  auto y = int_member(*it, "y");
  auto width = int_member(*it, "width");
  auto height = int_member(*it, "height");
  auto maximized = it->find("maximized");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  WindowGeometry g{*x, *y, *width, *height, false};
  if (maximized != it->end() && maximized->is_boolean()) g.maximized = maximized->get<bool>();
  return g;
}

Result<void> write_window_state(const std::filesystem::path& file, std::string_view label,
                                const WindowGeometry& geometry) {
  Json state = Json::object();
  if (auto bytes = read_file(file)) {
    if (auto parsed = json::parse_strict(*bytes); parsed && parsed->is_object()) state = std::move(*parsed);
  }
  state[std::string(label)] = Json{{"x", geometry.x},
                                   {"y", geometry.y},
                                   {"width", geometry.width},
                                   {"height", geometry.height},
                                   {"maximized", geometry.maximized}};
  return write_file_atomic(file, json::compact(state) + "\n");
}

}  // namespace quorvel::platform
