// The dispatch: its table against the page's command surface, argument extraction with the
// shell's exact texts, exact name matching, and the two ways a command runs.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "commands/commands.h"
#include "commands/events.h"
#include "platform/headless_shell.h"
#include "support/page_contract.h"
#include "support/test_context.h"
#include "support/test_paths.h"

namespace quorvel::commands {
namespace {

using json::Json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names the page declares in frontend/src/backend/commands.ts: the keys of COMMANDS and the
// entries of EVENTS.
std::set<std::string> page_names(const std::string& block_start, const std::regex& item) {
  const std::string source = read_text(test::source_dir() / "frontend/src/backend/commands.ts");
  auto begin = source.find(block_start);
  EXPECT_NE(begin, std::string::npos) << block_start;
  auto end = source.find("\n}", begin);
  if (block_start.find("EVENTS") != std::string::npos) end = source.find("] as const", begin);
  std::string block = source.substr(begin, end - begin);
  std::set<std::string> names;
  for (std::sregex_iterator it(block.begin(), block.end(), item), stop; it != stop; ++it) names.insert((*it)[1]);
  return names;
}

TEST(CommandTable, HoldsThePagesSurfaceWithTheirModes) {
  std::set<std::string> table;
  std::set<std::string> async;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(table.insert(std::string(c.name)).second) << "twice: " << c.name;
    if (c.mode == Mode::Async) async.insert(std::string(c.name));
  }
  EXPECT_EQ(table.size(), 83u);
  EXPECT_EQ(async, (std::set<std::string>{
                       "git_info", "git_init", "git_remote_add", "git_remote_set_url", "git_remote_remove",
                       "list_days", "load_transcript", "load_minimap", "list_spans", "hf_lookup", "add_hf_model",
                       "add_hf_conversion", "import_model_file", "download_model", "benchmark_model",
                       "pick_directory", "agent_sessions", "agent_span_summaries", "agent_session", "agent_rename",
                       "agent_restart", "agents_catalog", "calendar_connect", "calendar_connect_ics",
                       "calendar_list_events", "calendar_sync_now"}));

  // The page's list of commands and their arguments (which its fake backend checks calls against)
  // is this table.
  auto page = page_names("export const COMMANDS", std::regex(R"(\n\s+([a-z_]+):\s*\[)"));
  EXPECT_EQ(page, table);
}

TEST(EventTable, MatchesThePagesEvents) {
  auto page = page_names("export const EVENTS", std::regex(R"re("([a-z_]+:[a-z_]+)")re"));
  std::set<std::string> ours;
  for (auto name : event_names()) {
    ours.insert(std::string(name));
    EXPECT_TRUE(platform::check_event_name(name)) << name;
  }
  EXPECT_EQ(ours, page);
}

// A command or event the page's contract (types.ts) or the table of calls does not know fails
// here, so that a new one gets both before it ships.
TEST(CommandTable, EveryCommandAndEventHasAContractAndARow) {
  const auto* contract = test::PageContract::shared();
  ASSERT_NE(contract, nullptr);
  for (const auto& c : command_table()) {
    EXPECT_TRUE(contract->declares_command(c.name)) << c.name << " is not in CommandAnswers (types.ts)";
    EXPECT_TRUE(contract->command_has_row(c.name)) << c.name << " has no row in command_outcomes.json";
  }
  for (auto name : event_names()) {
    EXPECT_TRUE(contract->declares_event(name)) << name << " is not in EventPayloads (types.ts)";
    EXPECT_TRUE(contract->event_has_row(name)) << name << " has no row in command_outcomes.json";
  }
}

// The checker every harness, bridge and desktop test runs: what the page cannot read is caught,
// with a text that says where. The page's checker runs the same cases.
TEST(PageContract, CatchesWhatThePageCannotRead) {
  const auto* contract = test::PageContract::shared();
  ASSERT_NE(contract, nullptr);
  auto text = read_text(test::fixture("contract_cases.json"));
  auto table = json::parse_strict(text);
  ASSERT_TRUE(table) << table.error().what();
  for (const auto& c : (*table)["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto why = c.contains("event") ? contract->event(c["event"].get<std::string>(), c["value"])
                                   : contract->answer(c["cmd"].get<std::string>(), c["value"]);
    if (c["broken"].is_null()) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      ASSERT_TRUE(why);
      EXPECT_TRUE(why->starts_with(c["broken"].get<std::string>())) << *why;
    }
  }
}

TEST(EventNames, OnlyLettersDigitsAndFourMarksPass) {
  for (std::string_view good : {"a", "spans:changed", "deep-link://new-url", "A_1"}) {
    EXPECT_TRUE(platform::check_event_name(good)) << good;
  }
  for (std::string_view bad : {"spans changed", "spans.changed", "émoi", "a?b"}) {
    auto r = platform::check_event_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(),
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
}

Call call_with(std::string command, platform::Payload payload) {
  return Call(nullptr, std::move(command), std::move(payload));
}

TEST(ArgumentExtraction, AnswersTheShellsTexts) {
  struct Case {
    const char* args;
    std::string expected;  // "" when it reads
  };
  const std::string prefix = "invalid args `eventId` for command `capture_set_event_skipped`: ";
  const Case text_cases[] = {
      {R"({"eventId":"google:1"})", ""},
      {R"({"eventId":"google:1","extra":[1,2]})", ""},
      {R"({})", prefix + "command capture_set_event_skipped missing required key eventId"},
      {R"([])", prefix + "command capture_set_event_skipped missing required key eventId"},
      {R"({"eventid":"google:1"})", prefix + "command capture_set_event_skipped missing required key eventId"},
      {R"({"eventId":null})", prefix + "invalid type: null, expected a string"},
      {R"({"eventId":7})", prefix + "invalid type: integer `7`, expected a string"},
      {R"({"eventId":["a"]})", prefix + "invalid type: sequence, expected a string"},
  };
  for (const auto& c : text_cases) {
    auto call = call_with("capture_set_event_skipped", *json::parse_strict(c.args));
    auto r = call.arg<std::string>("eventId");
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.args;
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().what(), c.expected) << c.args;
    }
  }

  // Optional texts: absent and null are the same.
  for (const char* args : {R"({})", R"({"notes":null})"}) {
    auto call = call_with("edit_span", *json::parse_strict(args));
    auto r = call.arg<std::optional<std::string>>("notes");
    ASSERT_TRUE(r) << args;
    EXPECT_FALSE(r->has_value());
  }
  auto bad_optional = call_with("edit_span", Json{{"notes", false}}).arg<std::optional<std::string>>("notes");
  ASSERT_FALSE(bad_optional);
  EXPECT_EQ(bad_optional.error().what(),
            "invalid args `notes` for command `edit_span`: invalid type: boolean `false`, expected a string");

  // Counts, flags, integers and lists.
  auto count = call_with("load_minimap", Json{{"bucketCount", -1}}).arg<std::uint64_t>("bucketCount");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().what(),
            "invalid args `bucketCount` for command `load_minimap`: invalid value: integer `-1`, expected u64");
  auto fraction = call_with("load_minimap", Json{{"bucketCount", 2.5}}).arg<std::uint64_t>("bucketCount");
  ASSERT_FALSE(fraction);
  EXPECT_NE(fraction.error().what().find("floating point `2.5`"), std::string::npos) << fraction.error().what();
  auto flag = call_with("shortcuts_suspend", Json{{"suspended", "true"}}).arg<bool>("suspended");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().what(),
            "invalid args `suspended` for command `shortcuts_suspend`: invalid type: string \"true\", expected a boolean");
  auto until = call_with("capture_pause", Json{{"untilMs", -5}}).arg<std::optional<std::int64_t>>("untilMs");
  ASSERT_TRUE(until);
  EXPECT_EQ(until->value(), -5);
  auto ids = call_with("agent_span_summaries", Json{{"spanIds", {"a", 1}}}).arg<std::vector<std::string>>("spanIds");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().what(),
            "invalid args `spanIds` for command `agent_span_summaries`: invalid type: integer `1`, expected a string");

  // A raw byte payload has no keys.
  auto bytes = call_with("get_span", platform::RawBytes{"abc"}).arg<std::string>("id");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().what(),
            "invalid args `id` for command `get_span`: command get_span expected a value for key id but the IPC "
            "call used a bytes payload");
}

// A shell whose loop runs, with the dispatch installed and nothing managed.
class DispatchShell : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>(platform::HeadlessOptions{});
    ASSERT_TRUE(shell_->build(test::test_context("1.2.3")));
    dispatch_ = build_dispatch();
    shell_->set_invoke_handler([this](platform::Invocation& call) { return dispatch_.invoke(shell_, call); });
    loop_ = std::thread([this] { shell_->run(nullptr); });
  }
  void TearDown() override {
    shell_->exit(0);
    loop_.join();
  }
  std::pair<bool, std::string> invoke(std::string command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    platform::Invocation call{std::move(command), std::move(args),
                              platform::Responder([promise](bool ok, std::string text) {
                                promise->set_value({ok, std::move(text)});
                              })};
    shell_->invoke_from_page(std::move(call));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
  std::shared_ptr<platform::HeadlessShell> shell_;
  Dispatch dispatch_;
  std::thread loop_;
};

TEST_F(DispatchShell, MatchesNamesExactly) {
  for (std::string name : {"Get_config", "get_config ", " get_config", "get", "capture_state\n"}) {
    auto [ok, text] = invoke(name);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(text, "Command " + name + " not found");
  }
}

TEST_F(DispatchShell, WithoutManagedStateEveryHandlerSaysSo) {
  for (std::string name : {"get_config", "list_spans", "save_span"}) {
    auto [ok, text] = invoke(name);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "state not managed for field `state` on command `" + name +
                        "`. You must call `.manage()` before using this command");
  }
  // A command that takes no state answers anyway.
  auto [ok, text] = invoke("permissions_check", Json{{"unused", 1}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, R"({"mic":"ok","system_audio":"ok"})");
}

TEST_F(DispatchShell, PluginCommandsRunOnlyWhenThePageIsGrantedThem) {
  auto [ok, text] = invoke("plugin:app|version");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, R"("1.2.3")");
  const std::pair<std::string, Json> refused[] = {
      {"plugin:window|minimize", Json::object()},
      {"plugin:clipboard-manager|read_text", Json::object()},
      {"plugin:shell|execute", Json{{"program", "sh"}}},
      {"plugin:nothing|here", Json::object()},
  };
  for (const auto& [command, args] : refused) {
    auto [refused_ok, refusal] = invoke(command, args);
    EXPECT_FALSE(refused_ok) << command;
    EXPECT_EQ(refusal, "Command " + command + " not allowed by ACL");
  }
}

TEST_F(DispatchShell, TheOpenerOpensOnlyWebAndMailAddresses) {
  for (const char* url : {"https://quorvel.app/docs/", "http://127.0.0.1:8730/", "mailto:a@b.c", "tel:+1555"}) {
    auto [ok, text] = invoke("plugin:opener|open_url", Json{{"url", url}});
    EXPECT_TRUE(ok) << url << ": " << text;
  }
  for (const char* url : {"file:///etc/passwd", "ms-settings:privacy", "javascript:alert(1)", "quorvel://pause"}) {
    auto [ok, text] = invoke("plugin:opener|open_url", Json{{"url", url}});
    EXPECT_FALSE(ok) << url;
    EXPECT_EQ(text, std::string("Not allowed to open url ") + url);
  }
}

TEST_F(DispatchShell, PluginCommandsWithoutTheirTextAreRefused) {
  const std::tuple<std::string, Json, std::string> cases[] = {
      {"plugin:opener|open_url", Json::object(), "invalid args `url` for command `open_url`: missing required key url"},
      {"plugin:opener|open_url", Json{{"url", 7}}, "invalid args `url` for command `open_url`: missing required key url"},
      {"plugin:clipboard-manager|write_text", Json{{"url", "x"}},
       "invalid args `text` for command `write_text`: missing required key text"},
  };
  for (const auto& [command, args, expected] : cases) {
    auto [ok, text] = invoke(command, args);
    EXPECT_FALSE(ok) << command;
    EXPECT_EQ(text, expected);
  }
}

TEST(Dispatch, RunsAsynchronousCommandsOffTheCallingThread) {
  auto shell = std::make_shared<platform::HeadlessShell>(platform::HeadlessOptions{});
  Dispatch dispatch;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id ran_on;
  dispatch.add("list_days", [&](Call&) -> Result<Json> {
    ran_on = std::this_thread::get_id();
    released.wait();
    return Json::array({"2025-01-01"});
  });
  dispatch.add("get_config", [](Call&) -> Result<Json> { return fail(Error("outer", Error("inner cause"))); });
  std::promise<std::string> answered;
  platform::Invocation async{"list_days", Json::object(),
                             platform::Responder([&](bool, std::string text) { answered.set_value(text); })};
  // The call is taken at once, before its handler has finished.
  EXPECT_TRUE(dispatch.invoke(shell, async));
  release.set_value();
  EXPECT_EQ(answered.get_future().get(), R"(["2025-01-01"])");
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // An error answers its top-level sentence only.
  std::string rejected;
  platform::Invocation sync{"get_config", Json::object(),
                            platform::Responder([&](bool ok, std::string text) { rejected = ok ? "" : text; })};
  EXPECT_TRUE(dispatch.invoke(shell, sync));
  EXPECT_EQ(rejected, "outer");

  // Known to the table but without a handler: not taken.
  platform::Invocation missing{"doc_open", Json::object(), platform::Responder()};
  EXPECT_FALSE(dispatch.invoke(shell, missing));
  EXPECT_THROW(dispatch.add("no_such_command", nullptr), std::logic_error);
}

TEST(Responder, AnswersOnce) {
  std::vector<std::pair<bool, std::string>> answers;
  platform::Responder responder([&](bool ok, std::string text) { answers.emplace_back(ok, text); });
  auto copy = responder;
  copy.reject("first");
  responder.resolve(Json(1));
  copy.reject("third");
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{false, "first"}}));
  EXPECT_TRUE(responder.answered());
}

}  // namespace
}  // namespace quorvel::commands
