// The outbox file: what reads as a line, the cut last line, the cap, batches and removal by id.

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"
#include "usage/mcp_spool.h"
#include "usage/outbox.h"

namespace quorvel::usage {
namespace {

using json::Json;

Json event(int n) { return Json{{"name", "span_opened"}, {"id", "id-" + std::to_string(n)}}; }

std::vector<std::string> names(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["name"]);
  return out;
}

TEST(Outbox, WhichLinesRead) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"at_ms":5,"event":{"name":"x"}})", true},
      {R"({"event":{"name":"x"},"at_ms":5,"extra":[1]})", true},
      {"{\"at_ms\":5,\"event\":{}}\r", true},
      {R"([5,{"name":"x"}])", true},
      {R"({"at_ms":5,"event":{"name":"x"}}   )", true},
      {"", false},
      {R"({"at_ms":-1,"event":{}})", false},
      {R"({"at_ms":1.5,"event":{}})", false},
      {R"({"at_ms":1e3,"event":{}})", false},
      {R"({"at_ms":18446744073709551616,"event":{}})", false},
      {R"({"at_ms":5,"at_ms":5,"event":{}})", false},
      {R"({"at_ms":5,"event":[]})", false},
      {R"({"at_ms":5})", false},
      {R"({"at_ms":5,"event":{}} x)", false},
  };
  for (auto [text, readable] : cases) EXPECT_EQ(parse_outbox_line(text).has_value(), readable) << text;
}

TEST(Outbox, ADamagedLineHidesNoOtherAndGoesAtTheNextRewrite) {
  test::TempDir tmp;
  Outbox box(tmp.path() / kOutboxFile);
  ASSERT_TRUE(box.append(1, event(1)));
  {
    auto fd = open_append(box.path());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(*fd, "{\"at_ms\":2,\"event\":{\"name\":\"\xff\xfe\"}}\nnot json\n{\"at_ms\":3,\"ev"));
    ::close(*fd);
  }
  // The cut line does not swallow the next one.
  ASSERT_TRUE(box.append(4, event(4)));
  EXPECT_EQ(box.size(), 2u);
  ASSERT_TRUE(box.remove_sent({event(1)}));
  EXPECT_EQ(read_file(box.path()).value(), R"({"at_ms":4,"event":{"name":"span_opened","id":"id-4"}})" "\n");
  // Removing the last line leaves no file behind.
  ASSERT_TRUE(box.remove_sent({event(4)}));
  EXPECT_FALSE(path_exists(box.path()));
}

TEST(Outbox, TextOutsideAsciiIsWrittenEscaped) {
  test::TempDir tmp;
  Outbox box(tmp.path() / kOutboxFile);
  ASSERT_TRUE(box.append(1, Json{{"name", "mcp_client_connected"}, {"client", "Zoë"}}));
  const std::string text = read_file(box.path()).value();
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(box.read_all()[0].event["client"], "Zoë");
}

TEST(Outbox, KeepsTheNewestFiveHundred) {
  test::TempDir tmp;
  Outbox box(tmp.path() / kOutboxFile);
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(box.append(static_cast<std::uint64_t>(i), event(i)));
  auto lines = box.read_all();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().event["id"], "id-1");
  EXPECT_EQ(lines.back().event["id"], "id-500");
}

TEST(Outbox, BatchesTakeTheHeadAndRemovalGoesById) {
  test::TempDir tmp;
  Outbox box(tmp.path() / kOutboxFile);
  EXPECT_EQ(box.take_batch(0).taken, 0u);
  EXPECT_TRUE(box.remove_sent({}));
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(box.append(10'000, event(i)));
  ASSERT_TRUE(box.append(10'000, Json{{"name", "no id"}}));
  ASSERT_TRUE(box.append(10'000, Json{{"name", "number id"}, {"id", 7}}));
  ASSERT_TRUE(box.append(13'000, event(200)));  // queued after "now": ago_s 0

  auto batch = box.take_batch(11'999);
  ASSERT_EQ(batch.taken, 50u);
  EXPECT_EQ(batch.events[0]["ago_s"], 1);
  EXPECT_EQ(batch.events[0].items().begin().key(), "name");
  // A line queued while the batch was away stays.
  ASSERT_TRUE(box.append(12'000, event(300)));
  ASSERT_TRUE(box.remove_sent(batch.events));
  auto rest = box.read_all();
  ASSERT_EQ(rest.size(), 74u);
  EXPECT_EQ(rest.front().event["id"], "id-50");
  EXPECT_EQ(rest.back().event["id"], "id-300");

  std::vector<Json> everything;
  for (auto& line : rest) everything.push_back(line.event);
  ASSERT_TRUE(box.remove_sent(everything));
  auto left = box.read_all();
  ASSERT_EQ(left.size(), 2u);  // no id, or one that is not text: never removed
  EXPECT_EQ(left[0].event["name"], "no id");
  EXPECT_EQ(names(box.take_batch(0).events), (std::vector<std::string>{"no id", "number id"}));
}

TEST(Outbox, AFailedAppendIsAnError) {
  test::TempDir tmp;
  Outbox box(tmp.path() / "missing" / kOutboxFile);
  EXPECT_FALSE(box.append(1, event(1)));
  EXPECT_EQ(box.size(), 0u);
  box.remove_file();  // absent: no failure
}

// A symbolic link put where the outbox (or the MCP spool) belongs is neither read nor written
// through: the file it names stays as it was.
TEST(Outbox, ALinkInPlaceOfTheOutboxIsRefused) {
  test::TempDir tmp;
  const auto elsewhere = tmp.path() / "elsewhere.jsonl";
  const std::string theirs = R"({"at_ms":1,"event":{"name":"not ours","id":"x"}})" "\n";
  ASSERT_TRUE(write_file_atomic(elsewhere, theirs));
  std::filesystem::create_symlink(elsewhere, tmp.path() / kOutboxFile);
  Outbox box(tmp.path() / kOutboxFile);
  auto appended = box.append(2, event(2));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().what().find(kSymbolicLink), std::string::npos) << appended.error().what();
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.take_batch(0).taken, 0u);
  EXPECT_EQ(read_file(elsewhere).value_or(""), theirs);

  std::filesystem::create_symlink(elsewhere, tmp.path() / kMcpSpoolFile);
  spool_mcp_usage(tmp.path(), SpoolTool{"read_span"});
  EXPECT_TRUE(drain_mcp_spool(tmp.path()).empty());
  EXPECT_EQ(read_file(elsewhere).value_or(""), theirs);
}

}  // namespace
}  // namespace quorvel::usage
