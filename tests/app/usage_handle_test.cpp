// The small usage handle: today's counters kept in usage.json, the sharing switch, queued events.

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"
#include "usage/usage.h"

namespace quorvel::usage {
namespace {

TEST(UsageHandle, KeepsTodaysCountersWhileSharingIsOn) {
  test::TempDir tmp;
  {
    auto usage = open_usage(tmp.path(), true);
    EXPECT_TRUE(path_exists(tmp.path() / "usage.json"));
    usage->bump_counter("pauses");
    usage->bump_counter("pauses");
    usage->add_transcribed_seconds(12.5);
    EXPECT_EQ(usage->counters().at("pauses"), 2u);
  }
  // A restart reads them back.
  auto usage = open_usage(tmp.path(), true);
  EXPECT_EQ(usage->counters().at("pauses"), 2u);
  EXPECT_DOUBLE_EQ(usage->transcribed_today(), 12.5);

  // Turning sharing off reports that once, forgets today's counts and stops counting.
  usage->set_sharing(false);
  usage->set_sharing(false);
  usage->bump_counter("pauses");
  usage->add_transcribed_seconds(3.0);
  EXPECT_TRUE(usage->counters().empty());
  EXPECT_DOUBLE_EQ(usage->transcribed_today(), 0.0);
  ASSERT_EQ(usage->queued().size(), 1u);
  EXPECT_EQ(json::compact(to_json(usage->queued()[0])), R"({"name":"usage_sharing_disabled"})");
  EXPECT_TRUE(open_usage(tmp.path(), false)->counters().empty());
}

TEST(UsageHandle, AnUnreadableFileStartsAfresh) {
  test::TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp.path() / "usage.json", "{not json"));
  auto usage = open_usage(tmp.path(), true);
  EXPECT_TRUE(usage->counters().empty());
  EXPECT_TRUE(json::parse_strict(read_file(tmp.path() / "usage.json").value()));
}

}  // namespace
}  // namespace quorvel::usage
