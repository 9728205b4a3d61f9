#include "common/log.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace quorvel::log {
namespace detail {
std::atomic<int> max_level{static_cast<int>(Level::Error)};
}

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct Logger {
  std::mutex mutex;
  bool installed = false;
  Filter filter = Filter::parse("", Level::Error);
  std::shared_ptr<spdlog::logger> sink_logger;
};

Logger& logger() {
  static Logger* l = new Logger();  // lives to the end of the process, past static destructors
  return *l;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Filter Filter::parse(std::string_view spec, Level fallback) {
  Filter f;
  f.fallback_ = fallback;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    auto part = trim(spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos));
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      if (auto level = parse_level(part)) {
        f.fallback_ = *level;
      } else {
        // A bare target name enables everything for it.
        f.directives_.emplace_back(part, Level::Trace);
      }
      continue;
    }
    auto target = trim(std::string_view(part).substr(0, eq));
    auto level = parse_level(trim(std::string_view(part).substr(eq + 1)));
    if (target.empty() || !level) continue;
    f.directives_.emplace_back(target, *level);
  }
  return f;
}

bool Filter::allows(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  std::size_t best = 0;
  Level chosen = fallback_;
  bool matched = false;
  for (const auto& [name, lvl] : directives_) {
    if (covers(name, target) && (!matched || name.size() >= best)) {
      best = name.size();
      chosen = lvl;
      matched = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(chosen);
}

Level Filter::max_level() const {
  Level m = fallback_;
  for (const auto& d : directives_) {
    if (static_cast<int>(d.second) > static_cast<int>(m)) m = d.second;
  }
  return m;
}

Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

void install_with(Filter filter, Style style) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      style == Style::Always  ? spdlog::color_mode::always
      : style == Style::Never ? spdlog::color_mode::never
                              : spdlog::color_mode::automatic);
  l.sink_logger = std::make_shared<spdlog::logger>("quorvel", sink);
  // time (UTC), level, target, message; the target travels as the message's prefix.
  l.sink_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v", spdlog::pattern_time_type::utc);
  l.sink_logger->set_level(spdlog::level::trace);
  l.sink_logger->flush_on(spdlog::level::trace);
  l.filter = std::move(filter);
  l.installed = true;
  detail::max_level.store(static_cast<int>(l.filter.max_level()), std::memory_order_relaxed);
}

void install(Level fallback) {
  {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    if (l.installed) return;
  }
  const char* spec = std::getenv("QUORVEL_LOG");
  const char* style = std::getenv("QUORVEL_LOG_STYLE");
  install_with(Filter::parse(spec ? spec : "", fallback), parse_style(style ? style : "auto"));
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  return l.filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& l = logger();
  std::shared_ptr<spdlog::logger> out;
  {
    std::lock_guard lock(l.mutex);
    if (!l.installed) {
      // Before install only errors reach stderr, so that early failures are not lost.
      if (level != Level::Error) return;
    }
    out = l.sink_logger;
  }
  if (!out) {
    std::string line = fmt::format("{} {}: {}\n", level_name(level), target, message);
    (void)!::write(2, line.data(), line.size());
    return;
  }
  out->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace detail
}  // namespace quorvel::log
