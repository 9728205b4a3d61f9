// quorvel:// links read as a URL parser reads them, with the minutes of a pause checked and a bad
// value ignored rather than refused.

#include <gtest/gtest.h>

#include "app/links.h"
#include "common/log.h"

namespace quorvel {
namespace {

using Kind = LinkAction::Kind;

TEST(Links, ReadTheActionAndTheMinutesOfAPause) {
  struct Case {
    const char* url;
    LinkAction action;
    bool warns;
  };
  const Case cases[] = {
      {"quorvel://pause", {Kind::Pause, std::nullopt}, false},
      {"quorvel://pause?minutes=15", {Kind::Pause, 15}, false},
      {"QUORVEL://pause?minutes=1440", {Kind::Pause, 1440}, false},
      {"quorvel://pause?minutes=%2B30", {Kind::Pause, 30}, false},
      {"quorvel://pause?minutes=10&minutes=20", {Kind::Pause, 10}, false},
      {"quorvel://pause?other=1&minutes=7#x", {Kind::Pause, 7}, false},
      {"quorvel://pause/?minutes=5", {Kind::Pause, 5}, false},
      // Every value but a whole number from 1 to 1440 is ignored with a warning.
      {"quorvel://pause?minutes=0", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=1441", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=-5", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=abc", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=+", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=+30", {Kind::Pause, std::nullopt}, true},
      {"quorvel://pause?minutes=99999999999999999999", {Kind::Pause, std::nullopt}, true},
      {"quorvel://resume", {Kind::Resume, std::nullopt}, false},
      {"quorvel:resume", {Kind::Resume, std::nullopt}, false},
      {"quorvel:///toggle/", {Kind::Toggle, std::nullopt}, false},
      {"quorvel://toggle", {Kind::Toggle, std::nullopt}, false},
      // Names are compared exactly; anything else brings the window forward.
      {"quorvel://PAUSE", {Kind::Open, std::nullopt}, false},
      {"quorvel://pausenow", {Kind::Open, std::nullopt}, false},
      {"quorvel://oauth/done?code=secret", {Kind::Open, std::nullopt}, false},
      {"https://pause", {Kind::Open, std::nullopt}, false},
      {"not a url", {Kind::Open, std::nullopt}, false},
  };
  log::install_with(log::Filter::parse("", log::Level::Warn), log::Style::Never);
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_link(c.url), c.action) << c.url;
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("quorvel://pause: ignoring minutes=") != std::string::npos, c.warns) << c.url << logged;
  }
  testing::internal::CaptureStderr();
  parse_link("quorvel://pause?minutes=%2B");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring minutes=+\n"), std::string::npos);
}

TEST(Links, AreDescribedByTheirActionOnly) {
  EXPECT_EQ(describe(parse_link("quorvel://pause?minutes=15")), "pause, 15 minutes");
  EXPECT_EQ(describe(parse_link("quorvel://oauth/done?code=secret")), "open");
  const DateTime now{SysTime{std::chrono::hours(10)}, 3600};
  EXPECT_EQ(pause_until(15, now), now + std::chrono::minutes(15));
  EXPECT_EQ(pause_until(std::nullopt, now), std::nullopt);
}

}  // namespace
}  // namespace quorvel
