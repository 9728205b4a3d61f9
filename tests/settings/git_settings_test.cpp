#include "git_sync/git_settings.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<GitSettings> read(const std::string& text) {
  TRY(json::Json v, json::parse_strict(text));
  return read_git_settings(v);
}

TEST(GitSettings, ReadsAsWrittenAndDefaults) {
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GitSettings{});
  EXPECT_EQ(json::compact(write_git_settings(*empty)),
            R"({"commit_day_end":true,"commit_span_changes":true,"branches":{"kind":"main"},"push":{"kind":"all"},)"
            R"("conflicts":{"enabled":null,"agent_id":null,"prompt":null},)"
            R"("messages":{"day_end":null,"meeting_ended":null,"meeting_changed":null,"meeting_deleted":null,"transcript_trimmed":null},)"
            R"("enclosing_repo":null})");

  struct Case {
    const char* text;
    std::function<void(const GitSettings&)> check;
  };
  const Case cases[] = {
      {R"({"branches":{"name":"dev","kind":"specific"}})",
       [](const GitSettings& g) {
         EXPECT_EQ(g.branches.kind, BranchRule::Kind::Specific);
         EXPECT_EQ(g.branches.name, "dev");
       }},
      {R"({"branches":{"kind":"main","name":"dropped"}})",
       [](const GitSettings& g) {
         EXPECT_EQ(json::compact(write_git_settings(g)).find("dropped"), std::string::npos);
       }},
      {R"({"push":{"kind":"selected","remotes":[]}})",
       [](const GitSettings& g) {
         EXPECT_EQ(g.push.kind, PushRule::Kind::Selected);
         EXPECT_NE(json::compact(write_git_settings(g)).find(R"("push":{"kind":"selected","remotes":[]})"),
                   std::string::npos);
       }},
      {R"({"conflicts":{"enabled":null}})", [](const GitSettings& g) { EXPECT_FALSE(g.conflicts.enabled); }},
      {R"({"conflicts":{"enabled":false,"agent_id":""}})",
       [](const GitSettings& g) {
         EXPECT_EQ(g.conflicts.enabled, false);
         EXPECT_EQ(g.conflicts.agent_id, "");
       }},
      {R"({"messages":{"day_end":"   ","extra":1}})",
       [](const GitSettings& g) { EXPECT_EQ(g.messages.day_end, "   "); }},
      {R"({"enclosing_repo":"/home/ana"})",
       [](const GitSettings& g) {
         EXPECT_EQ(g.enclosing_repo, "/home/ana");
         EXPECT_TRUE(json::compact(write_git_settings(g)).ends_with(R"(,"enclosing_repo":"/home/ana"})"));
       }},
      {R"({"enclosing_repo":null})", [](const GitSettings& g) { EXPECT_FALSE(g.enclosing_repo); }},
      // The array form takes fields in order; missing trailing ones default.
      {R"([false])", [](const GitSettings& g) {
         EXPECT_FALSE(g.commit_day_end);
         EXPECT_TRUE(g.commit_span_changes);
       }},
      {R"([true,true,["specific","x"],["off"]])", [](const GitSettings& g) {
         EXPECT_EQ(g.branches.name, "x");
         EXPECT_EQ(g.push.kind, PushRule::Kind::Off);
       }},
  };
  for (const auto& c : cases) {
    auto g = read(c.text);
    ASSERT_TRUE(g) << c.text << ": " << g.error().what();
    c.check(*g);
  }
}

TEST(GitSettings, ReadFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "expected struct GitSettings"},
      {R"({"commit_day_end":null})", "invalid type: null, expected a boolean"},
      {R"({"commit_span_changes":"yes"})", "expected a boolean"},
      {R"({"branches":"main"})", "invalid type: string \"main\", expected internally tagged enum BranchRule"},
      {R"({"branches":{"kind":"Main"}})", "unknown variant `Main`, expected one of `main`, `any`, `specific`"},
      {R"({"branches":{"kind":"specific"}})", "missing field `name`"},
      {R"({"branches":{}})", "missing field `kind`"},
      {R"({"push":{"kind":"everywhere"}})", "expected one of `off`, `all`, `selected`"},
      {R"({"push":{"kind":"selected","remotes":[null]}})", "invalid type: null, expected a string"},
      {R"({"push":null})", "expected internally tagged enum PushRule"},
      {R"({"conflicts":null})", "expected struct ConflictAgent"},
      {R"({"messages":[1]})", "expected a string"},
      {R"([true,true,["specific"]])", "struct variant BranchRule::Specific with 1 element"},
      {R"([true,true,["main"],["selected"]])", "struct variant PushRule::Selected with 1 element"},
      {R"([true,true,["main","extra"]])", "BranchRule::Main"},
      {R"([true,true,{"kind":"main"},{"kind":"all"},{},{},null,"eighth"])", "invalid length 8"},
      {R"({"enclosing_repo":false})", "expected a string"},
  };
  for (const auto& c : cases) {
    auto g = read(c.text);
    ASSERT_FALSE(g) << c.text;
    EXPECT_NE(g.error().what().find(c.error), std::string::npos) << c.text << " gave " << g.error().what();
  }
}

}  // namespace
}  // namespace quorvel
