#pragma once
// The logging facade: every line has a target (the module path, "quorvel_lib::store"), a level
// and a message, and goes to standard error. The filter is read once, when the logger is installed.
//
// Filter syntax (QUORVEL_LOG): comma-separated directives, each a level ("warn") or
// "target=level"; a target directive covers that target and the targets below it
// ("quorvel_lib::calendar" covers "quorvel_lib::calendar::engine"), the longest match wins, and a
// bare level replaces the mode's default for everything else. Levels: off, error, warn, info,
// debug, trace.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

class Filter {
 public:
  // Builds a filter from the variable's text; `fallback` applies where no directive matches.
  // Directives that do not parse are ignored.
  static Filter parse(std::string_view spec, Level fallback);
  bool allows(Level level, std::string_view target) const;
  // The most verbose level any target may log at.
  Level max_level() const;

 private:
  Level fallback_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;
};

enum class Style { Auto, Always, Never };
Style parse_style(std::string_view text);

// Installs the process-wide logger from QUORVEL_LOG and QUORVEL_LOG_STYLE; `fallback` is the level
// when QUORVEL_LOG is unset. A second install keeps the first logger.
void install(Level fallback);
// Installs with an explicit filter and style (tests).
void install_with(Filter filter, Style style);

namespace detail {
extern std::atomic<int> max_level;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  detail::write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace quorvel::log
