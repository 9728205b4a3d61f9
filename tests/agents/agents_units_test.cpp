// The pure parts of the coding agents: readiness, version texts, agent choice, the transcript
// excerpt, session outputs, shell writes, the client handlers' rules, and the session logs.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "agents/acp_message.h"
#include "agents/agent_manager.h"
#include "agents/handlers.h"
#include "agents/known.h"
#include "agents/log_summaries.h"
#include "agents/prompt.h"
#include "agents/session_log.h"
#include "agents/shell_writes.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace quorvel::agents {
namespace {

using json::Json;
namespace fs = std::filesystem;

Probes all_installed(std::optional<std::string> node, bool npx) {
  Probes p{std::move(node), npx, {}};
  for (const auto& a : known_agents()) {
    std::optional<bool> auth;
    if (a.auth_command) auth = a.id == "claude";
    p.agents.push_back({std::string(a.id), "1.0.0", auth});
  }
  return p;
}

const AgentInfo& entry(const AgentCatalog& c, std::string_view id) {
  return *std::find_if(c.entries.begin(), c.entries.end(), [&](const AgentInfo& a) { return a.id == id; });
}

TEST(Readiness, FollowsNodeNpxAndSignIn) {
  auto c = catalog_from_probes(all_installed("22.11.0", true));
  ASSERT_TRUE(c);
  EXPECT_EQ(entry(*c, "claude").readiness, (Readiness{ReadinessLevel::Ready, {}}));
  EXPECT_EQ(entry(*c, "codex").readiness, (Readiness{ReadinessLevel::NeedsSetup, {{Requirement::Kind::SignIn, {}, {}}}}));
  EXPECT_EQ(entry(*c, "cursor").authenticated, std::nullopt);

  c = catalog_from_probes(all_installed("18.19.1", true));
  EXPECT_EQ(entry(*c, "claude").readiness.requirements,
            (std::vector<Requirement>{{Requirement::Kind::UpgradeNode, 22, "18.19.1"}}));
  EXPECT_EQ(entry(*c, "gemini").readiness.requirements,
            (std::vector<Requirement>{{Requirement::Kind::UpgradeNode, 20, "18.19.1"}}));
  EXPECT_TRUE(entry(*c, "codex").readiness.requirements.size() == 1);  // only its sign-in

  c = catalog_from_probes(all_installed(std::nullopt, false));
  EXPECT_EQ(entry(*c, "qwen").readiness.requirements, (std::vector<Requirement>{{Requirement::Kind::InstallNode, 22, {}}}));
  c = catalog_from_probes(all_installed("22", false));
  EXPECT_EQ(entry(*c, "pi").readiness.requirements, (std::vector<Requirement>{{Requirement::Kind::InstallNpx, {}, {}}}));
  c = catalog_from_probes(all_installed("error: 4294967296.1", true));
  EXPECT_TRUE(entry(*c, "claude").readiness.requirements.empty());

  // A missing agent never needs a sign-in.
  auto missing = make_agent_info(known_agents()[0], std::nullopt, false, "18.0.0", true);
  EXPECT_EQ(missing.readiness.level, ReadinessLevel::Missing);
  EXPECT_EQ(missing.readiness.requirements,
            (std::vector<Requirement>{{Requirement::Kind::InstallAgent, {}, {}}, {Requirement::Kind::UpgradeNode, 22, "18.0.0"}}));
}

TEST(Readiness, ProbesMustCoverEveryBuiltInAgent) {
  auto p = all_installed("22.0.0", true);
  p.agents.push_back({"extra", "1.0", std::nullopt});
  EXPECT_TRUE(catalog_from_probes(p));
  p.agents.erase(std::find_if(p.agents.begin(), p.agents.end(), [](const AgentProbe& a) { return a.id == "pi"; }));
  EXPECT_FALSE(catalog_from_probes(p));
}

TEST(ProbesFile, ReadsStrictly) {
  auto text = json::compact(to_json(all_installed("22.11.0", true)));
  auto read = read_probes(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::compact(to_json(*read)), text);
  EXPECT_FALSE(read_probes(R"({"agents":[]})"));                          // no npx_ok
  EXPECT_FALSE(read_probes(R"({"npx_ok":true,"npx_ok":false,"agents":[]})"));  // a key twice
  EXPECT_FALSE(read_probes(R"({"npx_ok":"yes","agents":[]})"));
  EXPECT_TRUE(read_probes(R"( {"npx_ok":true,"agents":[{"id":"x","more":1}],"other":2} )"));
}

TEST(VersionText, FirstVersionTokenOfTheFirstLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"v22.11.0\n", "22.11.0"},          {"codex 0.46.0", "0.46.0"},
      {"\n\n2.1.3 (Claude Code)\n", "2.1.3"}, {"1.2.3-beta", "1.2.3-beta"},
      {"build 7", "build 7"},             {"  \r\n \t", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_version_output(in), want) << in;
}

TEST(AgentChoice, ResolveAndPick) {
  Config config = default_config();
  config.agents = {{"codex", "My Codex", "my-codex", {}, {}}, {"mine", "Mine", "mine", {}, {{"A", "1"}}},
                   {"mine", "Second", "second", {}, {}}};
  EXPECT_EQ(resolve_agent(config, "claude-code")->id, "claude");
  EXPECT_EQ(resolve_agent(config, "codex")->command, "npx");
  EXPECT_FALSE(resolve_agent(config, "Claude"));
  EXPECT_EQ(resolve_agent(config, "mine")->name, "Mine");

  auto catalog = catalog_from_probes(all_installed("22.11.0", true))->entries;
  EXPECT_FALSE(pick_agent(config, catalog, "nobody"));
  EXPECT_EQ(pick_agent(config, catalog, "")->id, "claude");  // empty counts as none: first ready
  config.last_agent_id = "claude-code";
  EXPECT_EQ(pick_agent(config, catalog, std::nullopt)->id, "claude");
  config.last_agent_id = "codex";  // needs a sign-in, but a custom agent has its id
  EXPECT_EQ(pick_agent(config, catalog, std::nullopt)->command, "npx");
  for (auto& e : catalog) e.readiness.level = ReadinessLevel::Missing;
  config.last_agent_id = "gemini";
  EXPECT_EQ(pick_agent(config, catalog, std::nullopt)->name, "My Codex");
}

TEST(Excerpt, LinesAtTheirOwnOffsetCutBeforeTheLimit) {
  auto at = [](std::string_view t) { return *parse_rfc3339(t); };
  SpanWithLines span;
  span.span.id = "S1";
  span.lines = {{at("2025-01-31T09:05:00Z"), 0, "a", {}}, {at("2025-01-31T23:59:59+01:00"), 0, "b", {}}};
  span.lines[1].t = DateTime{at("2025-01-31T23:59:59Z").instant, 3600};
  EXPECT_EQ(transcript_excerpt(span), "09:05  a\n00:59  b");

  const std::string note =
      "\n[transcript truncated \u2014 read the rest via Quorvel's MCP `read_span` tool, span id `S1`]";
  auto line = [&](std::size_t entry_bytes) { return TranscriptLine{at("2025-01-31T10:00:00Z"), 0, std::string(entry_bytes - 7, 'x'), {}}; };
  span.lines = {line(199'000 - 1), line(999)};  // 198,999 + "\n" + 999 = 199,999
  EXPECT_EQ(transcript_excerpt(span).size(), 199'999u);
  span.lines = {line(199'000 - 1), line(1001), line(8)};
  EXPECT_TRUE(transcript_excerpt(span).ends_with(note));
  EXPECT_EQ(transcript_excerpt(span).size(), 198'999 + note.size());
  span.lines = {line(200'000)};
  EXPECT_EQ(transcript_excerpt(span), note);
  span.lines.clear();
  EXPECT_EQ(transcript_excerpt(span), "");
}

TEST(Outputs, FromLoggedEvents) {
  auto call = [](std::string id, std::string kind, std::string status, Json locs, Json writes) {
    return Json{{"type", "tool_call"}, {"id", id}, {"title", ""}, {"kind", kind}, {"status", status},
                {"locations", locs}, {"shell_writes", writes}};
  };
  EXPECT_EQ(session_outputs({call("1", "edit", "completed", {"a", "b"}, {"b", "c"})}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(session_outputs({call("1", "edit", "failed", {"a"}, Json::array())}).empty());
  EXPECT_EQ(session_outputs({call("1", "execute", "completed", {"a"}, {"s"})}), (std::vector<std::string>{"s"}));
  std::vector<Json> log = {Json{{"type", "x"}}, Json{{"type", "x"}}, call("1", "edit", "pending", {"y"}, Json::array()),
                           Json{{"type", "x"}}, Json{{"type", "x"}}, Json{{"type", "write_file"}, {"path", "x"}},
                           Json{{"type", "tool_call_update"}, {"id", "1"}, {"status", "completed"}},
                           Json{{"type", "write_file"}, {"path", "y"}}};
  EXPECT_EQ(session_outputs(log), (std::vector<std::string>{"y", "x"}));
  log.push_back(Json{{"type", "tool_call_update"}, {"id", "1"}, {"locations", Json::array()}});
  EXPECT_EQ(session_outputs(log), (std::vector<std::string>{"x", "y"}));
}

// The outputs straight from their definition: every call and write gathered, sorted by order,
// first occurrence kept; the fold keeps its list up to date instead.
std::vector<std::string> outputs_by_definition(const std::vector<Json>& events) {
  struct Call {
    std::string kind, status;
    std::vector<std::string> locations, shell_writes;
    std::size_t order;
  };
  auto strings = [](const Json& v) {
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  };
  auto text = [](const Json& e, const char* key) {
    return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
  };
  std::map<std::string, Call> calls;
  std::vector<std::pair<std::size_t, std::string>> found;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& e = events[i];
    if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) continue;
    const std::string type = e["type"];
    const bool id = e.contains("id") && e["id"].is_string();
    if (type == "tool_call" && id) {
      Call c{text(e, "kind"), text(e, "status"), {}, {}, i};
      if (e.contains("locations") && e["locations"].is_array()) c.locations = strings(e["locations"]);
      if (e.contains("shell_writes") && e["shell_writes"].is_array()) {
        for (auto& w : strings(e["shell_writes"])) {
          if (std::find(c.shell_writes.begin(), c.shell_writes.end(), w) == c.shell_writes.end()) c.shell_writes.push_back(w);
        }
      }
      calls[e["id"]] = c;
    } else if (type == "tool_call_update" && id && calls.contains(e["id"])) {
      Call& c = calls[e["id"]];
      if (e.contains("status") && e["status"].is_string()) c.status = e["status"];
      if (e.contains("locations") && e["locations"].is_array()) c.locations = strings(e["locations"]);
      if (e.contains("shell_writes") && e["shell_writes"].is_array()) {
        for (auto& w : strings(e["shell_writes"])) {
          if (std::find(c.shell_writes.begin(), c.shell_writes.end(), w) == c.shell_writes.end()) c.shell_writes.push_back(w);
        }
      }
    } else if (type == "write_file" && e.contains("path") && e["path"].is_string()) {
      found.emplace_back(i, e["path"]);
    }
  }
  for (const auto& [id, c] : calls) {
    if (c.status != "completed") continue;
    if (c.kind == "edit") {
      for (const auto& p : c.locations) found.emplace_back(c.order, p);
    }
    for (const auto& p : c.shell_writes) found.emplace_back(c.order, p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [order, p] : found) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Calls that complete, fail, move their locations and gain shell writes late, writes before and
// after them, the same few paths named again and again: after every event the list the fold keeps
// equals the definition, and a list handed out earlier stays as it was.
TEST(Outputs, KeptUpToDateEventByEvent) {
  const char* paths[] = {"/w/a", "/w/b", "/w/c", "/w/d", "/w/e", "/w/f"};
  const char* ids[] = {"1", "2", "3", "4"};
  const char* statuses[] = {"pending", "in_progress", "completed", "completed", "failed"};
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto some_paths = [&] {
      Json list = Json::array();
      for (std::size_t n = pick(4); n > 0; --n) list.push_back(paths[pick(std::size(paths))]);
      if (pick(8) == 0) list.push_back(7);
      return list;
    };
    OutputsFold fold;
    std::vector<Json> events;
    std::vector<std::pair<OutputsFold::Paths, std::vector<std::string>>> handed_out;
    // Some seeds ask after every event, others now and then, so changes pile up between asks.
    const std::size_t ask_every = 1 + pick(4);
    for (int step = 0; step < 40; ++step) {
      Json e;
      switch (pick(6)) {
        case 0:
        case 1:
          e = Json{{"type", "tool_call"}, {"id", ids[pick(std::size(ids))]}, {"title", "t"},
                   {"kind", pick(3) == 0 ? "execute" : "edit"}, {"status", statuses[pick(std::size(statuses))]},
                   {"locations", some_paths()}, {"shell_writes", some_paths()}};
          break;
        case 2:
        case 3:
          e = Json{{"type", "tool_call_update"}, {"id", ids[pick(std::size(ids))]}};
          if (pick(2)) e["status"] = statuses[pick(std::size(statuses))];
          if (pick(3) == 0) e["locations"] = some_paths();
          if (pick(2)) e["shell_writes"] = some_paths();
          break;
        case 4:
          e = Json{{"type", "write_file"}, {"path", paths[pick(std::size(paths))]}};
          break;
        default:
          e = pick(2) ? Json{{"type", "message_chunk"}, {"text", "x"}} : Json(3);
          break;
      }
      events.push_back(e);
      fold.add(e);
      if (step % ask_every != 0) continue;
      auto list = fold.outputs();
      ASSERT_EQ(*list, outputs_by_definition(events)) << "seed " << seed << ", event " << step << ": " << e.dump();
      handed_out.emplace_back(list, *list);
    }
    for (const auto& [list, as_given] : handed_out) EXPECT_EQ(*list, as_given) << "seed " << seed;
  }
}

TEST(ShellWrites, HereDocumentTargets) {
  const fs::path home = "/home/u";
  struct Case {
    std::string command, cwd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"echo hi > a.txt", "/w", {}},
      {"cat <<EOF > notes.md\nbody\nEOF", "/w", {"/w/notes.md"}},
      {"cat <<-'EOF' >> notes.md\nbody\nEOF", "/w", {"/w/notes.md"}},
      {"cat << \"EOF\" > notes.md\nx > x.txt\nEOF", "/w", {"/w/notes.md"}},
      {"cat <<EOF | tee -a out.log\nx\nEOF", "/w", {"/w/out.log"}},
      {"cat <<EOF | tee\nx\nEOF", "/w", {}},
      {"cd /tmp && cat <<EOF > a.txt\nx\nEOF", "/w", {"/tmp/a.txt"}},
      {"cd sub && cat <<EOF > a.txt\nx\nEOF", "/w", {}},
      {"cat <<EOF > ~/x.md\nx\nEOF", "/w", {"/home/u/x.md"}},
      {"cat <<EOF > $OUT 2> err.txt > /dev/null > - > d/ > *.md\nx\nEOF", "/w", {}},
      {"cat <<EOF > a/../b.txt > ./c.txt > b.txt\nx\nEOF", "/w", {"/w/b.txt", "/w/c.txt"}},
      {"cat <<EOF > rel.txt\nx\nEOF", "", {}},
      {"cat <<<word > a.txt", "/w", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_shell_writes(c.command, c.cwd, home), c.want) << c.command;
}

TEST(AgentMessages, IdsComeBackAsWrittenAndDepthIsRefusedBeforeParsing) {
  struct Case {
    std::string name, line, raw_id, error;
  };
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const Case cases[] = {
      {"no id", R"({"method":"x"})", "", ""},
      {"a number beyond 64 bits", R"({"jsonrpc":"2.0", "id" : 18446744073709551617 ,"method":"x"})", "18446744073709551617", ""},
      {"a string with escapes", R"({"id":"a\"b\u0041","method":"x"})", R"("a\"b\u0041")", ""},
      {"an id after nested ids", R"({"params":{"id":1,"x":[{"id":2}]},"id":-0.50e1})", "-0.50e1", ""},
      {"a key spelt with escapes", R"({"\u0069d":7})", "7", ""},
      {"an id given again with escapes", R"({"id":1,"\u0069d":"a","method":"x"})", R"("a")", ""},
      {"64 levels", "{\"p\":" + std::string(63, '[') + std::string(63, ']') + "}", "", ""},
      {"65 levels", "{\"p\":" + std::string(64, '[') + std::string(64, ']') + "}", "", "nested deeper than 64 levels"},
      {"deep but not JSON", deep + "x", "", "nested deeper than 64 levels"},
      {"not JSON", R"({"id":1,)", "", "not JSON"},
      {"not an object", "[1]", "", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto m = parse_acp_message(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().what(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().what();
    EXPECT_EQ(m->raw_id, c.raw_id) << c.name;
  }
}

TEST(AgentMessages, FieldsOfTheWrongTypeReadAsAbsent) {
  Json m = Json::parse(R"({"s":"t","n":5,"big":18446744073709551615,"neg":-3,"b":true,"o":{"x":null},"a":[1]})");
  const AcpField f(m);
  EXPECT_EQ(f["s"].text(), "t");
  EXPECT_EQ(f["n"].text(), std::nullopt);
  EXPECT_EQ(f["n"].integer(), 5);
  EXPECT_EQ(f["big"].integer(), std::nullopt);
  EXPECT_EQ(f["big"].count(), UINT32_MAX);
  EXPECT_EQ(f["neg"].count(), std::nullopt);
  EXPECT_TRUE(f["b"].flag());
  EXPECT_FALSE(f["s"].flag());
  EXPECT_FALSE(f["o"]["x"]["deeper"].present());
  EXPECT_FALSE(f["a"]["x"].present());
  EXPECT_FALSE(f["missing"]["x"].present());
  EXPECT_FALSE(AcpField()["x"].present());
}

// The chunk reader answers what reading the whole message does, or leaves the line to it.
TEST(AgentMessages, TextChunksReadFastAsTheyReadWhole) {
  struct Case {
    std::string name, line;
    bool fast;
  };
  const Case cases[] = {
      {"an answer chunk", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})", true},
      {"a thought, in another order, with blanks", " {\"params\" : {\"update\":{\"content\":{\"text\":\"t\\n\\u00e9\\ud83d\\ude00\\\"\",\"type\":\"text\",\"annotations\":{\"a\":[1,2.5e3,null,true]}},\"sessionUpdate\":\"agent_thought_chunk\"},\"sessionId\":5},\"method\":\"session/update\"}\r", true},
      {"an image", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":""}}}})", false},
      {"a request", R"({"id":1,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
      {"content given twice", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"},"content":{"text":"x"}}}})", false},
      {"method given twice", R"({"method":"x","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", true},
      {"update not an object", R"({"method":"session/update","params":{"update":[{"sessionUpdate":"agent_message_chunk"}]}})", false},
      {"text not a string", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}}})", false},
      {"trailing text", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}} x)", false},
      {"a lone surrogate", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\udc00"}}}})", false},
      {"a control character", "{\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"a\tb\"}}}}", false},
      {"bytes that are not UTF-8", "{\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"\xff\"}}}}", false},
      {"a bad number elsewhere", R"({"n":01,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
      // Numbers read as the full parser reads them: one that no double holds is no JSON to it.
      {"a number beyond every double", R"({"n":1e400,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
      {"a negative one", R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x","n":[-1.5E+999]}}}})", false},
      {"an integer of 400 digits", R"({"method":"session/update","params":{"n":1)" + std::string(400, '0') + R"(,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", false},
      {"the largest double", R"({"n":1.7976931348623157e308,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", true},
      {"a number that rounds to zero", R"({"n":-1e-400,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", true},
      {"an integer beyond 64 bits", R"({"n":123456789012345678901234567890,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})", true},
  };
  for (const auto& c : cases) {
    auto fast = read_text_chunk(c.line);
    EXPECT_EQ(fast.has_value(), c.fast) << c.name;
    std::optional<Json> whole;
    if (auto m = parse_acp_message(c.line); m && m->raw_id.empty() && AcpField(m->body)["method"].text() == "session/update") {
      if (const Json* update = AcpField(m->body)["params"]["update"].json()) whole = session_update_event(*update, "/w");
    }
    ASSERT_EQ(whole.has_value(), fast.has_value()) << c.name;
    if (fast) {
      EXPECT_EQ(*whole, (Json{{"type", fast->thought ? "thought_chunk" : "message_chunk"}, {"text", fast->text}})) << c.name;
    }
  }
}

TEST(Handlers, UpdatesPermissionsAndSlices) {
  auto ev = [](Json update) { return session_update_event(update, "/w"); };
  EXPECT_FALSE(ev(Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", ""}}}}));
  EXPECT_EQ(*ev(Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "t"}}}}),
            (Json{{"type", "thought_chunk"}, {"text", "t"}}));
  EXPECT_FALSE(ev(Json{{"sessionUpdate", "session_info_update"}, {"title", nullptr}}));
  EXPECT_EQ(json::compact(*ev(Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "7"}})),
            R"({"type":"tool_call_update","id":"7"})");
  auto shell = ev(Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "1"}, {"title", "sh"}, {"kind", "execute"},
                       {"status", "in_progress"}, {"rawInput", {{"command", "cat <<EOF > n.md\nx\nEOF"}}}});
  EXPECT_EQ((*shell)["shell_writes"], Json({"/w/n.md"}));
  auto list = ev(Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "1"}, {"rawInput", {{"command", {"cat"}}}}});
  EXPECT_FALSE(list->contains("shell_writes"));

  // A raw value is kept up to 16,384 bytes of indented rendering, cut and marked after that.
  Json fits = std::string(16384 - 2, 'a');
  EXPECT_EQ(bounded_raw(fits), fits);
  Json over = std::string(16384 - 1, 'a');
  EXPECT_EQ(bounded_raw(over), Json("\"" + std::string(16383, 'a') + "\n\u2026 truncated"));

  auto choose = [](Json options) { return permission_outcome(Json{{"options", options}})["outcome"]; };
  auto opt = [](std::string id, std::string kind) { return Json{{"optionId", id}, {"name", id}, {"kind", kind}}; };
  EXPECT_EQ(choose({opt("r", "reject_once"), opt("a", "allow_once")})["optionId"], "a");
  EXPECT_EQ(choose({opt("r", "reject_once"), opt("rr", "reject_always")})["optionId"], "r");
  EXPECT_EQ(choose(Json::array())["outcome"], "cancelled");

  EXPECT_EQ(read_slice("a\nb\nc\nd\ne\n", 3, 2), "c\nd");
  EXPECT_EQ(read_slice("a\nb\n", std::nullopt, std::nullopt), "a\nb\n");
  EXPECT_EQ(read_slice("x\r\ny", std::nullopt, 1), "x");
}

TEST(Handlers, FilesStayInsideTheSessionFolder) {
  test::TempDir tmp;
  auto root = tmp.path() / "work";
  fs::create_directories(root);
  auto write = [&](std::string path, bool folders) {
    return write_text_file(Json{{"path", path}, {"content", "x"}}, root, folders);
  };
  EXPECT_TRUE(write((root / "a/b/c.txt").string(), true));
  EXPECT_EQ(read_file(root / "a/b/c.txt").value_or(""), "x");
  EXPECT_FALSE(write((root / "new/c.txt").string(), false));  // a one-shot run makes no folders
  EXPECT_FALSE(write((root / "../escape.txt").string(), true));
  EXPECT_FALSE(write("relative.txt", true));
  fs::create_symlink(tmp.path(), root / "link");
  EXPECT_FALSE(write((root / "link/escape.txt").string(), true));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
  // Names up to the system's limit, whatever the temporary file beside them needs.
  std::string accented;  // an "é" lies across where the temporary name is cut
  while (accented.size() + 2 <= 254) accented += "\xC3\xA9";
  accented += "x";
  for (const std::string& leaf : {std::string(234, 'n'), std::string(255, 'n'), accented}) {
    SCOPED_TRACE(leaf.size());
    auto written = write((root / leaf).string(), false);
    ASSERT_TRUE(written) << acp_error_text(written.error());
    EXPECT_EQ(read_file(root / leaf).value_or(""), "x");
    fs::remove(root / leaf);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);  // "a", "link"
  auto missing = read_text_file(Json{{"path", (root / "none.txt").string()}}, root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32603);
  EXPECT_EQ(missing.error().data, Json("No such file or directory (os error 2)"));
}

TEST(SessionLogs, MetaLinesAppendsRenamesAndListing) {
  test::TempDir tmp;
  auto dir = tmp.path() / "agents";
  EXPECT_EQ(session_id_at(*parse_rfc3339("2025-01-31T14:03:12.026+01:00")), "20250131T140312026");
  auto log = agent_log_path(dir, "S", "20250131T140312026");
  EXPECT_EQ(log.filename(), "S.20250131T140312026.agent.jsonl");

  EXPECT_FALSE(append_log_line(log, Json{{"type", "x"}}));  // never creates
  EXPECT_FALSE(fs::exists(log));
  Meta meta{"claude", "N", NameSource::Auto, std::nullopt, "/w", "p", std::nullopt};
  ASSERT_TRUE(create_session_log(log, meta));
  EXPECT_FALSE(create_session_log(log, meta));
  EXPECT_EQ(*read_file(log),
            R"({"agent_id":"claude","name":"N","name_source":"auto","template_id":null,"cwd":"/w","prompt":"p","acp_session_id":null,"type":"meta"})"
            "\n");
  ASSERT_TRUE(append_log_line(log, Json{{"type", "message_chunk"}, {"text", "a"}, {"at", "t"}}));
  {
    auto text = *read_file(log) + "not json\r\n{\"type\":\"x\"}";
    ASSERT_TRUE(write_file_atomic(log, text));
  }
  // A new name is a meta line appended, on a line of its own; nothing before it changes.
  const std::string before = *read_file(log);
  auto rename = [](std::string name) {
    return [name](const Meta& m) {
      Meta next = m;
      next.name = name;
      return std::optional<Meta>(next);
    };
  };
  EXPECT_EQ(update_log_meta(log, rename("Renamed")), MetaUpdate::Appended);
  meta.name = "Renamed";
  EXPECT_EQ(*read_file(log), before + "\n" + json::compact(meta_json(meta)) + "\n");
  auto read = read_log_meta(log);
  ASSERT_TRUE(read && read->meta);
  EXPECT_EQ(read->meta->name, "Renamed");
  EXPECT_EQ(read->events.size(), 2u);
  EXPECT_EQ(current_log_meta(log).value(), std::optional<Meta>(meta));
  EXPECT_EQ(update_log_meta(log, [](const Meta&) { return std::optional<Meta>(); }), MetaUpdate::Unchanged);
  EXPECT_EQ(*read_file(log), before + "\n" + json::compact(meta_json(meta)) + "\n");
  EXPECT_EQ(update_log_meta(dir / "none.agent.jsonl", rename("x")), MetaUpdate::NoMeta);

  // A later invalid meta line leaves the log without meta; missing fields read with defaults.
  ASSERT_TRUE(append_log_line(log, Json{{"type", "meta"}, {"agent_id", "x"}}));
  EXPECT_FALSE(read_log_meta(log)->meta);
  EXPECT_EQ(current_log_meta(log).value(), std::optional<Meta>());
  EXPECT_EQ(update_log_meta(log, rename("y")), MetaUpdate::NoMeta);
  EXPECT_EQ(read_meta(Json{{"agent_id", "a"}, {"cwd", "/"}})->name_source, NameSource::User);

  // A legacy log moves into the current layout once; ids come oldest first.
  ASSERT_TRUE(write_file_atomic(dir / "L.jsonl", "{}\n"));
  auto ids = list_span_sessions(dir, "L", system_clock());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(is_session_id(ids[0]));
  ASSERT_TRUE(write_file_atomic(dir / "L.jsonl", "{}\n"));
  ASSERT_TRUE(write_file_atomic(dir / "L.20200101T000000000.agent.jsonl", ""));
  ASSERT_TRUE(write_file_atomic(dir / "L..agent.jsonl", ""));
  auto again = list_span_sessions(dir, "L", system_clock());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "20200101T000000000");
  EXPECT_TRUE(fs::exists(dir / "L.jsonl"));

  ASSERT_TRUE(delete_log_file(log));
  ASSERT_TRUE(delete_log_file(log));
  EXPECT_FALSE(is_span_id("../x"));
  EXPECT_FALSE(is_span_id("a/b"));
  EXPECT_TRUE(is_span_id("2025-01-31T140312.026"));
}

TEST(SessionLogs, AnAppenderKeptOpenFollowsRenamesDeletesAndCutLines) {
  test::TempDir tmp;
  auto log = agent_log_path(tmp.path(), "S", "20250131T140312026");
  Meta meta{"claude", "N", NameSource::Auto, std::nullopt, "/w", "p", std::nullopt};
  ASSERT_TRUE(create_session_log(log, meta));
  LogAppender appender(log);
  ASSERT_TRUE(appender.append("{\"type\":\"a\"}\n"));
  // A rename between two appends lands between them.
  meta.name = "Renamed";
  ASSERT_EQ(update_log_meta(log, [&](const Meta&) { return std::optional<Meta>(meta); }), MetaUpdate::Appended);
  ASSERT_TRUE(appender.append("{\"type\":\"b\"}\n"));
  EXPECT_EQ(*read_file(log), json::compact(meta_json(Meta{"claude", "N", NameSource::Auto, std::nullopt, "/w", "p", std::nullopt})) +
                                 "\n{\"type\":\"a\"}\n" + json::compact(meta_json(meta)) + "\n{\"type\":\"b\"}\n");
  auto read = read_log_meta(log);
  ASSERT_TRUE(read && read->meta);
  EXPECT_EQ(read->meta->name, "Renamed");
  EXPECT_EQ(read->events, (std::vector<Json>{Json{{"type", "a"}}, Json{{"type", "b"}}}));

  // A line cut short (a killed program) is ended before the next one, which reads whole.
  {
    auto text = *read_file(log) + R"({"type":"c","te)";
    ASSERT_TRUE(write_file_atomic(log, text));
  }
  LogAppender after_restart(log);
  ASSERT_TRUE(after_restart.append("{\"type\":\"d\"}\n"));
  EXPECT_EQ(read_log_meta(log)->events.back(), (Json{{"type", "d"}}));
  EXPECT_EQ(read_log_meta(log)->events.size(), 3u);

  // A deleted log is not made again.
  ASSERT_TRUE(delete_log_file(log));
  EXPECT_FALSE(after_restart.append("{\"type\":\"e\"}\n"));
  EXPECT_FALSE(fs::exists(log));
}

// A line cut inside a character (a kill or a full disk) is passed over like any line that does not
// read: the log reads, takes a new name on a line of its own, and goes on.
TEST(SessionLogs, ALineCutInsideACharacterCostsOnlyThatLine) {
  test::TempDir tmp;
  auto log = agent_log_path(tmp.path(), "S", "20250131T140312026");
  Meta meta{"claude", "N", NameSource::Auto, std::nullopt, "/w", "p", std::string("a1")};
  ASSERT_TRUE(create_session_log(log, meta));
  ASSERT_TRUE(append_log_line(log, Json{{"type", "message_chunk"}, {"text", "caf\u00e9"}, {"at", "t"}}));
  {
    auto text = *read_file(log) + "{\"type\":\"message_chunk\",\"text\":\"caf\xc3";
    ASSERT_TRUE(write_file_atomic(log, text));
  }
  const Json kept{{"type", "message_chunk"}, {"text", "caf\u00e9"}, {"at", "t"}};
  auto read = read_log_meta(log);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->meta, meta);
  EXPECT_EQ(read->events, std::vector<Json>{kept});
  EXPECT_EQ(read_log_page(log, std::nullopt).value().events, std::vector<Json>{kept});
  EXPECT_EQ(current_log_meta(log).value(), std::optional<Meta>(meta));

  meta.name = "Renamed";
  ASSERT_EQ(update_log_meta(log, [&](const Meta&) { return std::optional<Meta>(meta); }), MetaUpdate::Appended);
  ASSERT_TRUE(append_log_line(log, Json{{"type", "user_message"}, {"text", "more"}, {"at", "t"}}));
  read = read_log_meta(log);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->meta, meta);
  EXPECT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read_log_page(log, std::nullopt).value().events, read->events);
}

// Pages read backwards from the end give every event exactly once, in order, whatever lies between
// them: meta lines, lines that do not read, blank lines, lines longer than a read block.
TEST(SessionLogs, PagesTogetherAreTheWholeLog) {
  test::TempDir tmp;
  auto log = agent_log_path(tmp.path(), "S", "20250131T140312026");
  std::mt19937 random(49);
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 700)(random);
    for (int i = 0; i < lines; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 59)(random);
      if (kind < 3) {
        text += json::compact(meta_json(Meta{"a", std::to_string(i), NameSource::Agent, std::nullopt, "/w", "", std::nullopt}));
      } else if (kind < 6) {
        text += "{\"type\":\"cut";
      } else if (kind < 9) {
        text += "  \r";
      } else if (kind < 10) {
        text += json::compact(Json{{"type", "message_chunk"}, {"text", std::string(std::uniform_int_distribution<int>(1, 700'000)(random), 'x')}});
      } else {
        text += json::compact(Json{{"type", "user_message"}, {"text", std::to_string(i)}});
      }
      text += std::uniform_int_distribution<int>(0, 9)(random) == 0 ? "\r\n" : "\n";
    }
    if (round % 3 == 1) text += R"({"type":"user_message","text":"not ended"})";
    ASSERT_TRUE(write_file_atomic(log, text));
    auto whole = read_log_meta(log);
    ASSERT_TRUE(whole);

    std::vector<Json> paged;
    std::optional<std::uint64_t> before;
    int pages = 0;
    do {
      auto page = read_log_page(log, before);
      ASSERT_TRUE(page) << page.error().what();
      ASSERT_LE(page->events.size(), LogPage::kPageEvents);
      ASSERT_TRUE(!page->earlier || !page->events.empty());
      paged.insert(paged.begin(), page->events.begin(), page->events.end());
      before = page->earlier;
      ++pages;
    } while (before);
    EXPECT_EQ(paged, whole->events);
    EXPECT_GE(pages, static_cast<int>((whole->events.size() + LogPage::kPageEvents - 1) / LogPage::kPageEvents));
  }
  // An offset that is not the start of a line is no page's end.
  ASSERT_TRUE(write_file_atomic(log, "{\"type\":\"a\"}\n{\"type\":\"b\"}\n"));
  for (std::uint64_t bad : {std::uint64_t{5}, std::uint64_t{100}}) {
    auto page = read_log_page(log, bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "the session's log changed; open it again");
  }
  EXPECT_EQ(read_log_page(log, 13).value().events, (std::vector<Json>{Json{{"type", "a"}}}));
  EXPECT_TRUE(read_log_page(log, 0).value().events.empty());
  EXPECT_TRUE(read_log_page(tmp.path() / "missing", std::nullopt).value().events.empty());
}

// What the listings keep of a log always equals reading it whole, however it changed since.
TEST(SessionLogs, KeptSummariesMatchAWholeRead) {
  test::TempDir tmp;
  auto log = agent_log_path(tmp.path(), "S", "20250131T140312026");
  LogSummaries summaries;
  auto check = [&](const std::string& step) {
    auto whole = read_log_meta(log);
    ASSERT_TRUE(whole) << step;
    auto kept = summaries.read(log);
    EXPECT_EQ(kept.meta, whole->meta) << step;
    EXPECT_EQ(*kept.outputs, session_outputs(whole->events)) << step;
  };
  check("missing");
  Meta meta{"claude", "N", NameSource::Auto, std::nullopt, "/w", "p", std::nullopt};
  ASSERT_TRUE(create_session_log(log, meta));
  check("meta only");
  auto append = [&](const std::string& lines) {
    LogAppender appender(log);
    ASSERT_TRUE(appender.append(lines));
  };
  append(R"({"type":"message_chunk","text":"{\"type\":\"write_file\",\"path\":\"/no\"}","at":"t"})" "\n"
         R"({"type":"tool_call","id":"e","title":"t","kind":"edit","status":"pending","locations":["/w/b","/w/a"],"at":"t"})" "\n"
         R"({"type":"write_file","path":"/w/c","at":"t"})" "\n");
  check("a call not finished");
  append(R"({"type":"tool_call_update","id":"e","status":"completed","at":"t"})" "\n" R"({"type":"write_file","path":"/w/a","at":"t"})" "\n");
  check("the call finished, a path written twice");
  {
    auto text = *read_file(log) + R"({"type":"write_file","path":"/w/d"})";
    ASSERT_TRUE(write_file_atomic(log, text));
  }
  check("a last line without a line feed, in a replaced file");
  append("\n" R"({"type":"write_file","path":"/w/e","at":"t"})" "\n");
  check("that line ended");
  meta.name = "Renamed";
  ASSERT_EQ(update_log_meta(log, [&](const Meta&) { return std::optional<Meta>(meta); }), MetaUpdate::Appended);
  check("renamed");
  ASSERT_TRUE(delete_log_file(log));
  ASSERT_TRUE(create_session_log(log, meta));
  append(R"({"type":"write_file","path":"/w/f","at":"t"})" "\n");
  check("deleted and made anew");
}

}  // namespace
}  // namespace quorvel::agents
