// The updater inside the program, driven as the page drives it: through a copy of the command
// harness whose feed is a fake server on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>

#include "commands/harness_client.h"
#include "common/files.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "updater/test_signer.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

struct ProgramFixture {
  TestSigner signer;
  FakeHttpServer server;
  TempDir home;
  TempDir install;
  fs::path program = install.path() / "quorvel-harness";
  fs::path restarted = install.path() / "restarted-with";
  std::string artifact;

  ProgramFixture() {
    fs::copy_file(build_dir() / "quorvel-harness", program);
    // The "new version": writes the arguments it was started with.
    artifact = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + restarted.string() + "'\n";
    server.route("GET", "/quorvel", [this](const FakeRequest&) { return FakeResponse{.body = artifact}; });
  }

  void serve_feed(bool well_signed) {
    Json feed{{"version", "9.0.0"},
              {"notes", "- **Faster** start"},
              {"date", "2026-12-01T10:00:00Z"},
              {"notes_i18n", {{"de", {{"notes", "- Schneller"}, {"changelog_path", "/de/changelog"}}}}},
              {"url", server.url("/quorvel")},
              {"signature", signer.sign(artifact)}};
    std::string text = feed.dump();
    std::string signature = well_signed ? signer.sign(text) : TestSigner().sign(text);
    server.route("GET", "/feed.json", [text](const FakeRequest&) { return FakeResponse{.body = text}; });
    server.route("GET", "/feed.json.minisig", [signature](const FakeRequest&) { return FakeResponse{.body = signature}; });
  }

  HarnessProcess::Env env() const {
    return {{"QUORVEL_UPDATE_FEED", server.url("/feed.json")}, {"QUORVEL_UPDATE_KEY", signer.public_key_line()}};
  }
};

TEST(UpdaterInTheProgram, ABadlySignedFeedIsAFailedCheck) {
  ProgramFixture f;
  f.serve_feed(false);
  HarnessProcess h(f.home.path(), f.env(), {}, f.program);
  auto answer = h.call("plugin:updater|check");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "the update feed's signature does not verify");
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
}

TEST(UpdaterInTheProgram, OffersInstallsWithProgressAndRestartsWithTheSameArguments) {
  ProgramFixture f;
  f.serve_feed(true);
  HarnessProcess h(f.home.path(), f.env(), {"--flag", "two words"}, f.program);
  auto offer = h.call("plugin:updater|check");
  ASSERT_TRUE(offer.ok) << offer.error;
  EXPECT_EQ(offer.value["version"], "9.0.0");
  EXPECT_EQ(offer.value["current_version"], "0.9.0");
  EXPECT_EQ(offer.value["body"], "- **Faster** start");
  EXPECT_EQ(offer.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer.value["raw_json"]["notes_i18n"]["de"]["changelog_path"], "/de/changelog");

  auto stale = h.call("plugin:updater|download_and_install", {{"rid", offer.value["rid"].get<int>() + 1}});
  EXPECT_EQ(stale.error, "resource id invalid");

  auto installed =
      h.call("plugin:updater|download_and_install", {{"rid", offer.value["rid"]}, {"onEvent", {{"__channel__", 7}}}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_file(f.program).value(), f.artifact);
  std::vector<Json> messages;
  for (const auto& line : h.other_lines()) {
    if (line.value("type", "") == "channel") messages.push_back(line);
  }
  const Json started{{"event", "Started"}, {"data", {{"content_length", f.artifact.size()}}}};
  const Json progress{{"event", "Progress"}, {"data", {{"chunk_length", f.artifact.size()}}}};
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], (Json{{"type", "channel"}, {"channel", 7}, {"index", 0}, {"message", started}}));
  EXPECT_EQ(messages[1], (Json{{"type", "channel"}, {"channel", 7}, {"index", 1}, {"message", progress}}));
  EXPECT_EQ(messages[2]["message"], (Json{{"event", "Finished"}}));
  EXPECT_EQ(messages[3], (Json{{"type", "channel"}, {"channel", 7}, {"index", 3}, {"end", true}}));

  // The restart ends the loop and the new program takes the process with the same arguments.
  h.call("plugin:process|restart");
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  EXPECT_EQ(read_file(f.restarted).value(), "--flag\ntwo words\n");
}

}  // namespace
}  // namespace quorvel::test
