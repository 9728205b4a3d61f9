#include "app/links.h"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/log.h"

namespace quorvel {

namespace {

constexpr std::string_view kLinksLog = "quorvel_lib";

struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
};

std::optional<ParsedUrl> parse_link_url(std::string_view input) {
  // Leading and trailing blanks and control characters go, and tabs and line feeds anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
    if (!authority.empty()) url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

// An optional sign, then one or more digits, nothing else, within the range of 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint32_t> minutes_of(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      const std::string key = form_decode(pair.substr(0, eq));
      if (key == "minutes") {
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        auto n = parse_signed(value);
        if (n && *n >= 1 && *n <= 1440) return static_cast<std::uint32_t>(*n);
        log::warn(kLinksLog, "quorvel://pause: ignoring minutes={}", value);
        return std::nullopt;
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

LinkAction parse_link(std::string_view text) {
  auto url = parse_link_url(text);
  if (!url || url->scheme != "quorvel") return {};
  std::string_view name;
  if (url->host) {
    name = *url->host;
  } else {
    name = url->path;
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
  }
  if (name == "resume") return {LinkAction::Kind::Resume, std::nullopt};
  if (name == "toggle") return {LinkAction::Kind::Toggle, std::nullopt};
  if (name == "pause") return {LinkAction::Kind::Pause, minutes_of(url->query)};
  return {};
}

std::string describe(const LinkAction& action) {
  switch (action.kind) {
    case LinkAction::Kind::Pause:
      return action.minutes ? fmt::format("pause, {} minutes", *action.minutes) : "pause";
    case LinkAction::Kind::Resume:
      return "resume";
    case LinkAction::Kind::Toggle:
      return "toggle";
    case LinkAction::Kind::Open:
      break;
  }
  return "open";
}

std::optional<DateTime> pause_until(std::optional<std::uint32_t> minutes, const DateTime& now) {
  if (!minutes) return std::nullopt;
  return now + std::chrono::minutes(*minutes);
}

}  // namespace quorvel
