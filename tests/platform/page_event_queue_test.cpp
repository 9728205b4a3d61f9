// The window's queue of events for the page: bounded, yet a flood of an agent's streamed text
// loses nothing of it.

#include <gtest/gtest.h>

#include <map>

#include "platform/page_event_queue.h"

namespace quorvel::platform {
namespace {

using json::Json;

Json update(const std::string& session, Json event) {
  return Json{{"span_id", "S"}, {"session_id", session}, {"at", "2025-01-31T14:03:12+01:00"}, {"event", std::move(event)}};
}
Json chunk(const std::string& type, const std::string& text) { return Json{{"type", type}, {"text", text}}; }

TEST(PageEventQueue, AFloodOfAnAgentsEventsKeepsEveryPieceInOrder) {
  PageEventQueue queue(4096, 65536);
  std::map<std::string, std::string> sent;  // per session and kind, the text in order
  std::vector<std::string> others;          // the events that are not chunks, in order
  for (int i = 0; i < 20000; ++i) {
    const std::string session = i % 3 == 0 ? "a" : "b";
    const std::string type = i % 7 == 0 ? "thought_chunk" : "message_chunk";
    const std::string text = std::to_string(i) + " ";
    queue.push("agent:update", update(session, chunk(type, text)));
    sent[session + type] += text;
    if (i % 1000 == 999) {
      Json status{{"type", "status"}, {"state", "running"}};
      queue.push("agent:update", update(session, status));
      others.push_back(session + ":status");
    }
  }
  // Other events go first when there is no room.
  for (int i = 0; i < 5000; ++i) queue.push("audio:level", Json{{"level", i}});
  auto batch = queue.take();
  EXPECT_EQ(batch.dropped, 5000u);

  std::map<std::string, std::string> got;
  std::vector<std::string> got_others;
  std::map<std::string, std::string> last_type;  // a session's chunks of one kind in a row arrive as one
  for (const auto& [name, payload] : batch.events) {
    ASSERT_EQ(name, "agent:update");
    Json p = Json::parse(payload);
    const std::string session = p["session_id"];
    const std::string type = p["event"]["type"];
    if (type == "status") {
      got_others.push_back(session + ":status");
      last_type[session].clear();
      continue;
    }
    EXPECT_NE(last_type[session], type) << "two chunks of one kind in a row for " << session;
    last_type[session] = type;
    got[session + type] += p["event"]["text"].get<std::string>();
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(got_others, others);
}

TEST(PageEventQueue, EventsPastTheBoundDropTheOldestOfOthersFirst) {
  PageEventQueue queue(4, 5);
  EXPECT_TRUE(queue.push("capture:changed", Json{{"n", 0}}));
  for (int n = 1; n < 6; ++n) EXPECT_FALSE(queue.push("capture:changed", Json{{"n", n}}));
  // Past the first bound an agent's events push out the others; past the second, their own oldest.
  for (int n = 0; n < 6; ++n) {
    Json status{{"type", "status"}, {"state", "running"}, {"n", n}};
    queue.push("agent:update", update("a", status));
  }
  auto batch = queue.take();
  EXPECT_EQ(batch.dropped, 7u);
  ASSERT_EQ(batch.events.size(), 5u);
  for (const auto& [name, payload] : batch.events) EXPECT_EQ(name, "agent:update");
  EXPECT_EQ(Json::parse(batch.events[0].second)["event"]["n"], 1);

  // A taken queue starts over: the next event wakes the taker again, and nothing more is dropped.
  EXPECT_TRUE(queue.push("agent:update", update("a", chunk("message_chunk", "y"))));
  batch = queue.take();
  EXPECT_EQ(batch.dropped, 0u);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(Json::parse(batch.events[0].second)["event"]["text"], "y");
}

}  // namespace
}  // namespace quorvel::platform
