// The dispatch and the two tools, driven through a protocol session as a client would drive them.
#include <gtest/gtest.h>

#include "common/files.h"
#include "mcp/mcp_dispatch.h"
#include "mcp/mcp_session.h"
#include "mcp_test_support.h"

namespace quorvel {
namespace {

using json::Json;
using test::answer_to;
using test::request;

constexpr const char* kInitialize =
    R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"x","version":"1"}})";

class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : host_(std::make_shared<test::RecordingHost>(test::copy_fixture_transcripts(tmp_.path() / "t"))),
        session_(host_) {}

  Json call(const std::string& params) { return answer_to(session_, request(7, "tools/call", params)); }
  // The single text item of a successful call result, with its isError flag.
  std::pair<std::string, bool> call_text(const std::string& params) {
    Json answer = call(params);
    const Json& result = answer.at("result");
    EXPECT_EQ(result.size(), 2u) << answer;  // content and isError, no structuredContent
    EXPECT_EQ(result.at("content").size(), 1u);
    EXPECT_EQ(result.at("content")[0].at("type"), "text");
    return {result.at("content")[0].at("text").get<std::string>(), result.at("isError").get<bool>()};
  }
  std::vector<McpUsage> usages() const { return host_->usages(); }

  test::TempDir tmp_;
  std::shared_ptr<test::RecordingHost> host_;
  mcp::McpSession session_;
};

TEST_F(Dispatch, InitializeAnswersTheExactServerDescription) {
  Json answer = answer_to(session_, request(1, "initialize", kInitialize));
  EXPECT_EQ(json::compact(answer),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorvel","version":"0.9.0"},"instructions":"Quorvel meeting spans. Use )"
            R"(search_spans to find meetings by title or notes (or list all of them), then read_span to fetch )"
            R"(a span's full transcript."}})");
  EXPECT_EQ(answer["result"]["instructions"].get<std::string>().size(), 147u);
  EXPECT_EQ(usages(), (std::vector<McpUsage>{McpConnected{"x", "1"}}));
  EXPECT_TRUE(session_.initialized());
  EXPECT_EQ(session_.peer().get().value()["clientInfo"]["name"], "x");
}

TEST_F(Dispatch, InitializeAgreesOnTheProtocolVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  for (auto c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                 Case{"2099-01-01", "2025-11-25"}}) {
    std::string params = std::string(R"({"protocolVersion":")") + c.asked +
                         R"(","capabilities":{},"clientInfo":{"name":"x","version":"1"}})";
    EXPECT_EQ(answer_to(session_, request(1, "initialize", params))["result"]["protocolVersion"], c.answered);
  }
  // Without clientInfo the request is malformed; nothing is recorded.
  Json bad = answer_to(session_, request(2, "initialize", R"({"protocolVersion":"2025-11-25"})"));
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(usages().size(), 3u);
}

TEST_F(Dispatch, ToolsListHoldsTheExactDefinitionsSortedByName) {
  Json answer = answer_to(session_, request(2, "tools/list", R"({"cursor":"ignored"})"));
  EXPECT_EQ(
      json::compact(answer["result"]),
      R"({"tools":[{"name":"read_span","description":"Read a single meeting span by its id, returning the span )"
      R"(metadata plus the transcript lines it covers.","inputSchema":{"type":"object","properties":{"id":)"
      R"({"type":"string","description":"The span id, as returned by `search_spans`."}},"required":["id"],)"
      R"("$schema":"https://json-schema.org/draft/2020-12/schema"}},{"name":"search_spans","description":)"
      R"("Search saved meeting spans by a case-insensitive substring of their title or notes, or list all )"
      R"(spans when no query is given. Results are newest first, 20 per page. To page through older spans, )"
      R"(pass the previous response's next_cursor back as `cursor`.","inputSchema":{"type":"object",)"
      R"("properties":{"query":{"type":["string","null"],"description":"Case-insensitive substring matched )"
      R"(against each span's title and notes.\nOmit to list all spans.","default":null},"cursor":{"type":)"
      R"(["string","null"],"description":"Opaque pagination cursor copied from a previous response's )"
      R"(`next_cursor`.\nOmit for the first (newest) page.","default":null}},"$schema":)"
      R"("https://json-schema.org/draft/2020-12/schema"}}]})");
  const Json& props = answer["result"]["tools"][1]["inputSchema"]["properties"];
  EXPECT_EQ(props["query"]["description"].get<std::string>().size(), 95u);
  EXPECT_EQ(props["cursor"]["description"].get<std::string>().size(), 107u);
}

TEST_F(Dispatch, AnswersEveryOtherRequestKind) {
  struct Case {
    const char* method;
    const char* answer;  // the compact result or error
  };
  const Case cases[] = {
      {"ping", R"({"result":{}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})"},
      {"resources/list", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})"},
      {"prompts/get", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"resources/read", R"({"error":{"code":-32601,"message":"resources/read"}})"},
      {"resources/subscribe", R"({"error":{"code":-32601,"message":"resources/subscribe"}})"},
      {"resources/unsubscribe", R"({"error":{"code":-32601,"message":"resources/unsubscribe"}})"},
      {"logging/setLevel", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"tasks/get", R"({"error":{"code":-32601,"message":"tasks/get"}})"},
      {"tasks/list", R"({"error":{"code":-32601,"message":"tasks/list"}})"},
      {"tasks/result", R"({"error":{"code":-32601,"message":"tasks/result"}})"},
      {"tasks/cancel", R"({"error":{"code":-32601,"message":"tasks/cancel"}})"},
      {"no/such/method", R"({"error":{"code":-32601,"message":"no/such/method"}})"},
  };
  for (const auto& c : cases) {
    Json answer = answer_to(session_, request(3, c.method));
    answer.erase("jsonrpc");
    answer.erase("id");
    EXPECT_EQ(json::compact(answer), c.answer) << c.method;
  }
}

TEST_F(Dispatch, ToolCallErrorsAndTheirCodes) {
  struct Case {
    const char* params;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":"search_spans","task":{}})", -32602, "Tool does not support task-based invocation"},
      {R"({"name":"read_span","arguments":{"id":"x"},"task":{"ttl":1}})", -32602,
       "Tool does not support task-based invocation"},
      {R"({"name":"nope","task":{}})", -32603, "Task processing not implemented"},
      {R"({"name":"nope"})", -32602, "tool not found"},
      {R"({"name":"Search_Spans"})", -32602, "tool not found"},
      {R"({"name":" search_spans"})", -32602, "tool not found"},
      {R"({"name":"search_spans","arguments":{"cursor":"yesterday"}})", -32603, "bad cursor: yesterday"},
  };
  for (const auto& c : cases) {
    Json answer = call(c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.params;
    EXPECT_EQ(answer["error"]["message"], c.message) << c.params;
    EXPECT_FALSE(answer["error"].contains("data"));
  }
  // Only the call that reached a tool body was counted, failing store read included.
  EXPECT_EQ(usages(), (std::vector<McpUsage>{McpToolCall{"search_spans"}}));
}

TEST_F(Dispatch, UnreadableArgumentsAreToolResultsWithoutAToolCall) {
  struct Case {
    const char* params;
    const char* text;
  };
  const Case cases[] = {
      {R"({"name":"read_span"})", "failed to deserialize parameters: missing field `id`"},
      {R"({"name":"read_span","arguments":{"id":5}})",
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {R"({"name":"read_span","arguments":{"id":null}})",
       "failed to deserialize parameters: invalid type: null, expected a string"},
      {R"({"name":"search_spans","arguments":{"query":true}})",
       "failed to deserialize parameters: invalid type: boolean `true`, expected a string"},
      {R"({"name":"search_spans","arguments":{"query":"a","query":"b"}})",
       "failed to deserialize parameters: duplicate field `query`"},
      {R"({"name":"search_spans","arguments":["a"]})",
       "failed to deserialize parameters: invalid type: sequence, expected struct SearchArgs"},
  };
  for (const auto& c : cases) {
    auto [text, is_error] = call_text(c.params);
    EXPECT_EQ(text, c.text) << c.params;
    EXPECT_TRUE(is_error);
  }
  EXPECT_TRUE(usages().empty());
  // Unknown members, repeated or not, are ignored.
  auto [text, is_error] = call_text(R"({"name":"read_span","arguments":{"x":1,"x":2,"id":"none"}})");
  EXPECT_EQ(text, "no span with id none");
  EXPECT_TRUE(is_error);
}

TEST_F(Dispatch, SearchAndReadAnswerPrettyJsonOfTheStore) {
  auto [page, page_error] = call_text(R"({"name":"search_spans"})");
  EXPECT_FALSE(page_error);
  Json all = json::parse_strict(page).value();
  EXPECT_EQ(page, json::pretty(all));
  ASSERT_EQ(all["spans"].size(), 3u);
  EXPECT_EQ(all["spans"][0]["id"], "2025-03-04T163000.000");
  EXPECT_TRUE(all["next_cursor"].is_null());
  // A null query is no query; a query matches notes in any case.
  EXPECT_EQ(call_text(R"({"name":"search_spans","arguments":{"query":null}})").first, page);
  Json acme = json::parse_strict(call_text(R"({"name":"search_spans","arguments":{"query":"aCmE"}})").first).value();
  ASSERT_EQ(acme["spans"].size(), 1u);
  EXPECT_EQ(acme["spans"][0]["title"], "Customer call");

  auto [read, read_error] = call_text(R"({"name":"read_span","arguments":{"id":"2025-03-03T090000.000"}})");
  EXPECT_FALSE(read_error);
  EXPECT_TRUE(read.starts_with("{\n  \"span\": {\n    \"id\": \"2025-03-03T090000.000\",")) << read;
  Json span = json::parse_strict(read).value();
  EXPECT_EQ(span.begin().key(), "span");
  ASSERT_EQ(span["lines"].size(), 3u);
  EXPECT_EQ(span["lines"][2]["text"], "Hiring comes next.");

  EXPECT_EQ(call_text(R"({"name":"read_span","arguments":{"id":"2025-03-03T090000.001"}})"),
            (std::pair<std::string, bool>{"no span with id 2025-03-03T090000.001", true}));
  EXPECT_EQ(usages(), (std::vector<McpUsage>{McpToolCall{"search_spans"}, McpToolCall{"search_spans"},
                                              McpToolCall{"search_spans"}, McpToolCall{"read_span"},
                                              McpToolCall{"read_span"}}));
}

TEST_F(Dispatch, PagesThroughOlderSpansWithTheCursor) {
  // 25 one-line spans on one day: a page of 20, then the 5 oldest.
  std::string day;
  for (int i = 0; i < 25; ++i) {
    auto t = fmt::format("2025-05-01T10:{:02}:00+02:00", i);
    auto id = fmt::format("2025-05-01T10{:02}00.000", i);
    day += fmt::format(
        R"({{"t":"{}","d":1000,"text":"line {}","span_start":{{"id":"{}","title":"page-{}","notes":"","created_at":"{}"}},"span_end":"{}"}})",
        t, i, id, i, t, id);
    day += "\n";
  }
  ASSERT_TRUE(write_file_atomic(host_->storage_location() / "2025-05-01.jsonl", day));
  Json first = json::parse_strict(call_text(R"({"name":"search_spans","arguments":{"query":"page-"}})").first).value();
  ASSERT_EQ(first["spans"].size(), 20u);
  EXPECT_EQ(first["spans"][0]["title"], "page-24");
  ASSERT_TRUE(first["next_cursor"].is_string());
  Json args = Json::object();
  args["name"] = "search_spans";
  args["arguments"] = Json::object({{"query", "page-"}, {"cursor", first["next_cursor"]}});
  Json second = json::parse_strict(call_text(json::compact(args)).first).value();
  ASSERT_EQ(second["spans"].size(), 5u);
  EXPECT_EQ(second["spans"][4]["title"], "page-0");
  EXPECT_TRUE(second["next_cursor"].is_null());
}

TEST_F(Dispatch, AStoreThatCannotBeHadIsAToolError) {
  host_->store_error = "no transcripts folder";
  for (const char* params : {R"({"name":"search_spans"})", R"({"name":"read_span","arguments":{"id":"a"}})"}) {
    Json answer = call(params);
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_EQ(answer["error"]["message"], "no transcripts folder");
  }
  EXPECT_EQ(usages().size(), 2u);
}

TEST(JsonRpc, MalformedMessagesAndTheirAnswers) {
  struct Case {
    std::string_view text;
    int code;
    const char* id;  // compact
  };
  const std::string deep = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"search_spans","arguments":{"query":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}}";
  const std::string after_nul = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + "garbage";
  const Case cases[] = {
      {"{", -32700, "null"},
      {deep, -32700, "null"},
      {after_nul, -32700, "null"},
      {"[]", -32600, "null"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, "1"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":"k","method":5})", -32600, "\"k\""},
      {R"({"jsonrpc":"2.0","id":2})", -32600, "2"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})", -32602, "3"},
  };
  for (const auto& c : cases) {
    auto parsed = mcp::parse_message(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().error.code, c.code) << c.text;
    EXPECT_EQ(json::compact(parsed.error().id), c.id) << c.text;
  }
  auto notification = mcp::parse_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->kind, mcp::MessageKind::Notification);
  auto response = mcp::parse_message(R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->kind, mcp::MessageKind::Response);
  // Repeats count only inside params.arguments.
  auto repeats = mcp::parse_message(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","name":"b","arguments":{"q":1,"q":2,"z":{"y":1,"y":2}}}})");
  ASSERT_TRUE(repeats);
  EXPECT_EQ(repeats->repeated_arguments, std::vector<std::string>{"q"});
}

}  // namespace
}  // namespace quorvel
