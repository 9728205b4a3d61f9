// The table of what the backend answers the page (tests/fixtures/command_outcomes.json), run
// against the real dispatch in build/quorvel-harness. The page's fake backend runs the same table
// (frontend/test/command_outcomes.test.ts), so the two answer alike.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "commands/harness_client.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Where `got` differs from `want`, or "" when it fits. With `like`, an object need only hold the
// wanted keys; lists are compared item by item either way, and key order never matters.
std::string mismatch(const Json& want, const Json& got, bool like, const std::string& at = "$") {
  if (want.is_object() && got.is_object()) {
    for (const auto& [key, value] : want.items()) {
      if (!got.contains(key)) return at + "." + key + " is missing";
      if (auto m = mismatch(value, got.at(key), like, at + "." + key); !m.empty()) return m;
    }
    if (!like) {
      for (const auto& [key, _] : got.items()) {
        if (!want.contains(key)) return at + "." + key + " is not expected";
      }
    }
    return "";
  }
  if (want.is_array() && got.is_array()) {
    if (want.size() != got.size()) {
      return at + " has " + std::to_string(got.size()) + " items, not " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (auto m = mismatch(want[i], got[i], like, at + "[" + std::to_string(i) + "]"); !m.empty()) return m;
    }
    return "";
  }
  if (want == got) return "";
  return at + " is " + got.dump() + ", not " + want.dump();
}

// Where the events a call caused miss one the row expects, or "": each in turn, events in between
// ignored. Waits for them up to a limit, as some come from other threads after the answer.
std::string missing_event(HarnessProcess& h, const Json& expected, std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto seen = h.events();
    std::size_t at = from;
    std::string missing;
    for (const auto& want : expected) {
      const bool like = want.contains("like");
      const Json& payload = like ? want["like"] : want["ok"];
      while (at < seen.size() && !(seen[at].name == want["event"] && mismatch(payload, seen[at].payload, like).empty())) ++at;
      if (at == seen.size()) {
        missing = "no " + want["event"].get<std::string>() + " " + payload.dump();
        break;
      }
      ++at;
    }
    if (missing.empty() || std::chrono::steady_clock::now() > until) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(CommandOutcomes, TheRealDispatchAnswersAsTheTableSays) {
  auto text = read_file(fixture("command_outcomes.json"));
  ASSERT_TRUE(text) << text.error().what();
  auto table = json::parse_strict(*text);
  ASSERT_TRUE(table) << table.error().what();
  // The harness runs two hours east of Greenwich, as the table's times are written.
  ASSERT_EQ((*table)["setup"]["utc_offset_minutes"], 120);

  TempDir home;
  const std::string home_text = fs::canonical(home.path()).string();
  for (const auto& [name, content] : (*table)["setup"]["files"].items()) {
    fs::create_directories((home.path() / name).parent_path());
    ASSERT_TRUE(write_file_atomic(home.path() / name, content.get<std::string>()));
  }
  const fs::path transcripts = home.path() / "Documents/Quorvel";
  fs::create_directories(transcripts);
  for (const auto& [day, lines] : (*table)["setup"]["days"].items()) {
    std::string file;
    for (const auto& line : lines) file += line.dump() + "\n";
    ASSERT_TRUE(write_file_atomic(transcripts / (day + ".jsonl"), file));
  }

  HarnessProcess h(home.path());
  int checked = 0;
  std::vector<std::string> skipped;
  // {home} and the answers rows kept with `as`, written into the rows that follow.
  std::map<std::string, std::string> vars{{"home", home_text}};
  const auto fill = [&](const Json& row) {
    std::string text = row.dump();
    for (const auto& [name, value] : vars) {
      const std::string mark = "{" + name + "}";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return json::parse_strict(text).value();
  };
  for (const auto& written : (*table)["rows"]) {
    const Json row = fill(written);
    const std::string cmd = row["cmd"];
    const std::string name = row.contains("name") ? row["name"].get<std::string>() : cmd + " " + row["args"].dump();
    const std::size_t before = h.events().size();
    auto answer = h.call(cmd, row["args"]);
    if (row.contains("pending") && !answer.ok && answer.error == "Command " + cmd + " not found") {
      skipped.push_back(cmd);
      continue;
    }
    ++checked;
    if (row.contains("err")) {
      EXPECT_FALSE(answer.ok) << name << ": answered " << answer.value.dump();
      EXPECT_EQ(answer.error, row["err"]) << name;
      continue;
    }
    ASSERT_TRUE(answer.ok) << name << ": " << answer.error;
    if (row.contains("as")) vars[row["as"].get<std::string>()] = answer.value.get<std::string>();
    if (row.contains("events")) {
      EXPECT_EQ(missing_event(h, row["events"], before), "") << name;
    }
    if (!row.contains("ok") && !row.contains("like")) continue;
    const bool like = row.contains("like");
    EXPECT_EQ(mismatch(like ? row["like"] : row["ok"], answer.value, like), "") << name;
  }
  EXPECT_GT(checked, 0);
  // Rows of commands the backend does not register yet are the fake's alone.
  if (!skipped.empty()) std::printf("not registered yet, checked against the fake only: %zu rows\n", skipped.size());
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
}

}  // namespace
}  // namespace quorvel::test
