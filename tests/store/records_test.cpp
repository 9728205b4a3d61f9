#include <gtest/gtest.h>

#include "store/records.h"
#include "store_fixture.h"

namespace quorvel {
namespace {

using test::at;

SpanStart user_start() {
  return SpanStart{"2025-03-07T091500.250", "Standup", "", at("2025-03-07T09:00:00+01:00"), SpanSource::User,
                   std::nullopt, false};
}

TEST(RecordJson, GoldenLines) {
  struct Case {
    const char* name;
    Record record;
    const char* json;
  };
  Record full{at("2025-03-07T09:15:00.250+01:00"), 2400, "Guten Morgen", "de", user_start(), "2025-03-07T091500.250"};
  SpanStart calendar{"2025-03-07T140000.000", "Planning", "agenda", at("2025-03-07T13:59:58.123456789-05:30"),
                     SpanSource::Calendar, "evt-1", true};
  Record cal{at("2025-03-07T14:00:00-05:30"), 0, "ok", std::nullopt, calendar, std::nullopt};
  const Case cases[] = {
      {"plain, zero offset as Z", {at("2025-01-10T08:00:00+00:00"), 1500, "hi", {}, {}, {}},
       R"({"t":"2025-01-10T08:00:00Z","d":1500,"text":"hi"})"},
      {"microseconds", {at("2025-03-07T09:15:00.000250+01:00"), 1, "x", {}, {}, {}},
       R"({"t":"2025-03-07T09:15:00.000250+01:00","d":1,"text":"x"})"},
      {"nanoseconds", {at("2025-03-07T12:00:00.000000005Z"), 1, "x", {}, {}, {}},
       R"({"t":"2025-03-07T12:00:00.000000005Z","d":1,"text":"x"})"},
      {"every key",
       full,
       R"({"t":"2025-03-07T09:15:00.250+01:00","d":2400,"text":"Guten Morgen","lang":"de",)"
       R"("span_start":{"id":"2025-03-07T091500.250","title":"Standup","notes":"","created_at":"2025-03-07T09:00:00+01:00"},)"
       R"("span_end":"2025-03-07T091500.250"})"},
      {"calendar start",
       cal,
       R"({"t":"2025-03-07T14:00:00-05:30","d":0,"text":"ok","span_start":{"id":"2025-03-07T140000.000","title":"Planning",)"
       R"("notes":"agenda","created_at":"2025-03-07T13:59:58.123456789-05:30","source":"calendar","event_id":"evt-1",)"
       R"("untitled":true}})"},
      {"escapes", {at("2025-01-10T08:00:00Z"), 0, "a\"b\\c\n\t\b\f\r\x01\x1f é\x7f", {}, {}, {}},
       "{\"t\":\"2025-01-10T08:00:00Z\",\"d\":0,\"text\":\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f é\x7f\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_line(c.record), c.json) << c.name;
    auto back = parse_record(c.json);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().what();
    EXPECT_EQ(record_line(*back), c.json) << c.name;
    EXPECT_EQ(back->t.offset_s, c.record.t.offset_s) << c.name;
  }
}

TEST(RecordJson, SpanAndViews) {
  Span user{"2025-03-07T091500.250", "Standup", at("2025-03-07T09:15:00.250+01:00"),
            at("2025-03-07T09:45:00+01:00"), at("2025-03-07T09:00:00+01:00"), "", true, SpanSource::User,
            std::nullopt};
  EXPECT_EQ(json::compact(to_json(user)),
            R"({"id":"2025-03-07T091500.250","title":"Standup","ts_start":"2025-03-07T09:15:00.250+01:00",)"
            R"("ts_end":"2025-03-07T09:45:00+01:00","created_at":"2025-03-07T09:00:00+01:00","notes":"","open":true})");
  Span cal = user;
  cal.open = false;
  cal.source = SpanSource::Calendar;
  cal.event_id = "evt";
  EXPECT_EQ(json::compact(to_json(cal)),
            R"({"id":"2025-03-07T091500.250","title":"Standup","ts_start":"2025-03-07T09:15:00.250+01:00",)"
            R"("ts_end":"2025-03-07T09:45:00+01:00","created_at":"2025-03-07T09:00:00+01:00","notes":"",)"
            R"("open":false,"source":"calendar","event_id":"evt"})");

  TranscriptLine bare{at("2025-03-07T09:15:00Z"), 10, "a", std::nullopt};
  TranscriptLine with_lang{at("2025-03-07T09:15:01Z"), 20, "b", "en"};
  EXPECT_EQ(json::compact(to_json(bare)), R"({"t":"2025-03-07T09:15:00Z","d":10,"text":"a"})");
  EXPECT_EQ(json::compact(to_json(with_lang)), R"({"t":"2025-03-07T09:15:01Z","d":20,"text":"b","lang":"en"})");

  SpanWithLines swl{user, {bare}};
  EXPECT_EQ(json::compact(to_json(swl)),
            "{\"span\":" + json::compact(to_json(user)) + ",\"lines\":[" + json::compact(to_json(bare)) + "]}");
  EXPECT_EQ(json::pretty(to_json(SpanWithLines{user, {}})).substr(0, 37), "{\n  \"span\": {\n    \"id\": \"2025-03-07T0");
  EXPECT_NE(json::pretty(to_json(SpanWithLines{user, {}})).find("\n  \"lines\": []\n}"), std::string::npos);

  EXPECT_EQ(json::pretty(to_json(SpanPage{})), "{\n  \"spans\": [],\n  \"next_cursor\": null\n}");
  EXPECT_EQ(json::compact(to_json(SpanPage{{}, "2025-03-01:3"})), R"({"spans":[],"next_cursor":"2025-03-01:3"})");

  PendingMeeting meeting{"evt", "Sync", at("2025-03-07T10:00:00+01:00"), at("2025-03-07T10:30:00+01:00")};
  EXPECT_EQ(json::compact(to_json(meeting)),
            R"({"event_id":"evt","title":"Sync","ts_start":"2025-03-07T10:00:00+01:00","scheduled_end":"2025-03-07T10:30:00+01:00"})");
}

TEST(RecordJson, ReaderTolerance) {
  struct Case {
    const char* line;
    bool readable;
  };
  const Case cases[] = {
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","extra":{"deep":[1,2]}})", true},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","lang":null,"span_start":null,"span_end":null})", true},
      {R"({"text":"x","d":1,"t":"2025-03-07T09:00:00+00:00"})", true},
      {R"({"t":"2025-03-07T09:00:00Z","d":1})", false},
      {R"({"t":"2025-03-07T09:00:00Z","text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":-1,"text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":1.5,"text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":"1","text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","t":"2025-03-07T09:00:01Z","d":1,"text":"x"})", false},
      {R"({"t":"2025-03-07 09:00:00","d":1,"text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","lang":5})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","span_start":{"id":"a","title":"b"}})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","span_start":{"id":"a","title":"b","created_at":"2025-03-07T09:00:00Z","source":"bot"}})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x","span_start":{"id":"a","title":"b","created_at":"2025-03-07T09:00:00Z","source":"calendar"}})", true},
      {R"({"t":"2025-03-07T09:00:00Z","d":1,"text":"x"} trailing)", false},
      {"not json", false},
      // No span could end there: the line is unreadable rather than every span of its day.
      {R"({"t":"2025-03-07T09:00:00Z","d":18446744073709551615,"text":"x"})", false},
      {R"({"t":"2025-03-07T09:00:00Z","d":7000000000000,"text":"x"})", true},
      {"{\"t\":\"2025-03-07T09:00:00Z\",\"d\":1,\"text\":\"caf\xff\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.line).has_value(), c.readable) << c.line;

  auto defaults = parse_record(
      R"({"t":"2025-03-07T09:00:00+00:00","d":1,"text":"x","lang":null,"span_start":{"id":"a","title":"b","created_at":"2025-03-07T09:00:00Z"}})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->lang.has_value());
  EXPECT_EQ(defaults->span_start->notes, "");
  EXPECT_EQ(defaults->span_start->source, SpanSource::User);
  EXPECT_FALSE(defaults->span_start->untitled);
  EXPECT_EQ(defaults->t, at("2025-03-07T09:00:00Z"));
}

TEST(RecordJson, DisplayTimeAndDayPath) {
  EXPECT_EQ(display_time(at("2025-03-01T10:00:00+01:00")), "2025-03-01 10:00:00 +01:00");
  EXPECT_EQ(display_time(at("2025-03-01T10:00:00.250-05:30")), "2025-03-01 10:00:00.250 -05:30");
  EXPECT_EQ(display_time(at("2025-03-01T10:00:00.000001Z")), "2025-03-01 10:00:00.000001 +00:00");
  EXPECT_EQ(day_file_path("/data/t", test::date("2025-03-07")), std::filesystem::path("/data/t/2025-03-07.jsonl"));
}

}  // namespace
}  // namespace quorvel
