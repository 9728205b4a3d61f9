#include "common/log.h"

#include <gtest/gtest.h>

namespace quorvel::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    Level fallback;
    Level level;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      // No variable: the mode's default.
      {"", Level::Error, Level::Error, "quorvel_lib", true},
      {"", Level::Error, Level::Warn, "quorvel_lib::paths", false},
      {"", Level::Warn, Level::Warn, "quorvel_lib::paths", true},
      {"", Level::Warn, Level::Info, "quorvel_lib", false},
      // A target directive covers that target and the ones below it, nothing else.
      {"quorvel_lib::paths=warn", Level::Error, Level::Warn, "quorvel_lib::paths", true},
      {"quorvel_lib::paths=warn", Level::Error, Level::Warn, "quorvel_lib::store", false},
      {"quorvel_lib::paths=warn", Level::Error, Level::Error, "quorvel_lib::store", true},
      {"quorvel_lib::calendar=debug", Level::Error, Level::Debug, "quorvel_lib::calendar::engine", true},
      {"quorvel_lib::cal=debug", Level::Error, Level::Debug, "quorvel_lib::calendar", false},
      // The longest match wins, in whatever order the directives come.
      {"quorvel_lib=debug,quorvel_lib::store=error", Level::Error, Level::Info, "quorvel_lib::store", false},
      {"quorvel_lib::store=error,quorvel_lib=debug", Level::Error, Level::Info, "quorvel_lib::store", false},
      {"quorvel_lib::store=error,quorvel_lib=debug", Level::Error, Level::Info, "quorvel_lib::paths", true},
      // A bare level replaces the default; off silences everything.
      {"info", Level::Error, Level::Info, "anything", true},
      {"info", Level::Error, Level::Debug, "anything", false},
      {"off", Level::Warn, Level::Error, "quorvel_lib", false},
      {"WARN", Level::Error, Level::Warn, "quorvel_lib", true},
      // Directives that do not parse are ignored.
      {"quorvel_lib=loud, ,=info", Level::Error, Level::Warn, "quorvel_lib", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec, c.fallback);
    EXPECT_EQ(f.allows(c.level, c.target), c.allowed) << c.spec << " / " << c.target;
  }
}

TEST(LogFilter, MaxLevelBoundsTheCheapTest) {
  EXPECT_EQ(Filter::parse("", Level::Error).max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("quorvel_lib::paths=debug", Level::Warn).max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("off", Level::Warn).max_level(), Level::Off);
}

TEST(LogFilter, Styles) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("auto"), Style::Auto);
  EXPECT_EQ(parse_style("sometimes"), Style::Auto);
}

}  // namespace
}  // namespace quorvel::log
