#include "ui/asset_serving.h"

#include <array>
#include <utility>

#include "common/log.h"

namespace quorvel::ui {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::assets";
constexpr std::string_view kEntryPage = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_html(std::string_view path) { return path.ends_with(".html"); }

AssetResponse not_found() { return {404, "text/plain; charset=utf-8", "not found\n", false}; }

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
  }};
  for (const auto& [extension, type] : kByExtension) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetStore& store, std::string_view request_path) {
  std::string_view raw = request_path;
  while (raw.ends_with('/')) raw.remove_suffix(1);
  auto decoded = percent_decode(raw);
  if (!decoded) return not_found();
  std::string_view path = *decoded;
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string key = path.empty() ? std::string(kEntryPage) : "/" + std::string(path);

  auto answer = [&](const std::string& found) -> std::optional<AssetResponse> {
    auto bytes = store.get(found);
    if (!bytes) return std::nullopt;
    AssetResponse response;
    response.content_type = std::string(content_type_for(found, *bytes));
    response.document = ends_with_html(found);
    response.body = std::move(*bytes);
    return response;
  };
  if (auto direct = answer(key)) return std::move(*direct);
  // Scripts, styles and fonts are files: a missing one is an error of the page, which the entry
  // page in its place would only hide.
  if (key.starts_with("/assets/")) {
    log::warn(kTarget, "{} is not an embedded asset", key);
    return not_found();
  }
  const std::array<std::string, 3> fallbacks = {key + ".html", key + "/index.html", std::string(kEntryPage)};
  std::string_view missing = key;
  for (const auto& next : fallbacks) {
    log::debug(kTarget, "asset {} not found; trying {}", missing, next);
    if (auto found = answer(next)) return std::move(*found);
    missing = next;
  }
  return not_found();
}

}  // namespace quorvel::ui
