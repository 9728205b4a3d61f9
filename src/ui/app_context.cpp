#include "ui/app_context.h"

#include <charconv>

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "0.0.0"
#endif

extern "C" {
extern const unsigned char quorvel_icon_32_start[];
extern const unsigned char quorvel_icon_32_end[];
#define QUORVEL_ICON(size)                                 \
  extern const unsigned char quorvel_icon_png_##size##_start[]; \
  extern const unsigned char quorvel_icon_png_##size##_end[];
QUORVEL_ICON(16)
QUORVEL_ICON(24)
QUORVEL_ICON(32)
QUORVEL_ICON(48)
QUORVEL_ICON(64)
QUORVEL_ICON(128)
QUORVEL_ICON(256)
QUORVEL_ICON(512)
#undef QUORVEL_ICON
extern const unsigned char quorvel_icon_svg_start[];
extern const unsigned char quorvel_icon_svg_end[];
}

namespace quorvel::ui {

namespace {

// Scripts, styles, fonts and images come from the app's own origin only; no inline script, no
// eval, no frames, no plugins, no form posts; the page talks to the backend through the shell's
// message handler, not the network.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
    "connect-src 'self'; media-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; object-src 'none'";

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return failf("{} is not a version", text);
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p || *parts[i] < 0) return failf("{} is not a version", text);
    p = next;
  }
  if (p != end) return failf("{} is not a version", text);
  return v;
}

AppContext build_context(const AssetStore& assets) {
  AppContext context;
  context.product_name = "Quorvel";
  context.version = QUORVEL_VERSION;
  context.identifier = "com.orbelmistra.quorvel";

  WindowSettings main;
  main.label = "main";
  main.url = "/index.html";
  main.title = "Quorvel";
  main.width = 1100;
  main.height = 720;
  main.min_width = 800;
  main.min_height = 500;
  context.windows.push_back(std::move(main));

  context.page_scheme = "quorvel-app";
  context.page_host = "main";
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.link_schemes = {"quorvel"};
  context.update_endpoints = {"https://releases.quorvel.app/latest.json"};

  context.package.name = "Quorvel";
  // The version is a constant of the build; a malformed one is a build mistake caught by tests.
  context.package.version = parse_semver(QUORVEL_VERSION).value_or(SemVer{});
  context.package.authors = {"Orbelmistra"};
  context.package.description = "Quorvel \u2014 an ambient meeting transcriber";
  context.package.short_name = "quorvel";

  context.default_icon.rgba = {quorvel_icon_32_start,
                               static_cast<std::size_t>(quorvel_icon_32_end - quorvel_icon_32_start)};
  context.assets = &assets;
  context.grant = PageGrant::for_page();
  return context;
}

std::span<const AppIcon> app_icons() {
#define QUORVEL_ICON(size) \
  AppIcon{size, {quorvel_icon_png_##size##_start, static_cast<std::size_t>(quorvel_icon_png_##size##_end - quorvel_icon_png_##size##_start)}}
  static const AppIcon icons[] = {QUORVEL_ICON(16),  QUORVEL_ICON(24),  QUORVEL_ICON(32),  QUORVEL_ICON(48),
                                  QUORVEL_ICON(64),  QUORVEL_ICON(128), QUORVEL_ICON(256), QUORVEL_ICON(512)};
#undef QUORVEL_ICON
  return icons;
}

std::span<const std::uint8_t> app_icon_png() {
  for (const auto& icon : app_icons()) {
    if (icon.size == 128) return icon.png;
  }
  return {};
}

std::string_view app_icon_svg() {
  return {reinterpret_cast<const char*>(quorvel_icon_svg_start),
          static_cast<std::size_t>(quorvel_icon_svg_end - quorvel_icon_svg_start)};
}

}  // namespace quorvel::ui
