#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/files.h"
#include "support/fake_http_server.h"
#include "support/immutable_file.h"
#include "support/temp_dir.h"
#include "updater/minisign.h"
#include "updater/updater.h"
#include "updater/test_signer.h"

namespace quorvel::updater {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::TempDir;
using test::TestSigner;

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
  TestSigner signer;
  TestSigner other;
  const std::string message = "quorvel 1.2.0\n";
  auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error().what();
  EXPECT_TRUE(parse_public_key(signer.public_key_line()));

  EXPECT_EQ(verify_signature(*key, message, signer.sign(message, true, "release 1.2.0")).value(), "release 1.2.0");
  EXPECT_TRUE(verify_signature(*key, message, signer.sign(message, false)));

  // The same key id with another key's signature: what a forged signature looks like.
  const std::string good = signer.sign(message);
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("timestamp:"), 10, "timestamp:9");
  std::string crlf = good;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  EXPECT_TRUE(verify_signature(*key, message, crlf)) << "line endings of a file copied through another system";

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    const char* error;
  } cases[] = {
      {"another message", "quorvel 1.2.1\n", good, "the signature does not verify"},
      {"another key's signature", message, other.sign(message), "the signature was made with another key"},
      {"trusted comment changed", message, tampered_comment, "the signature's trusted comment does not verify"},
      {"not minisign", message, "hello\n", "the signature is not in the minisign format"},
      {"empty", message, "", "the signature is not in the minisign format"},
  };
  for (const auto& c : cases) {
    auto verified = verify_signature(*key, c.message, c.signature);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message(), c.error) << c.name;
  }

  // A signature by another key that carries this key's id still fails on the signature itself.
  auto other_key = parse_public_key(other.public_key_line());
  ASSERT_TRUE(other_key);
  other_key->key_id = key->key_id;
  auto forged = verify_signature(*other_key, message, good);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "the signature does not verify");

  for (const char* bad : {"", "RWQ", "untrusted comment: x\n", "not base64 !!"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

TEST(UpdateVersions, ComparesAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.10.0", "0.9.0", 1}, {"1.0.0", "1.0", 0},       {"v1.2.3", "1.2.3", 0},
      {"1.2.3-rc.1", "1.2.3", -1}, {"1.2.3", "1.2.3-rc.1", 1}, {"0.9.0", "0.9.1", -1},
  };
  for (const auto& c : cases) {
    int got = compare_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// A feed server on 127.0.0.1 with the feed, its signature and the program file.
struct FeedFixture {
  TestSigner signer;
  FakeHttpServer server;
  TempDir dir;
  fs::path program = dir.path() / "quorvel";
  std::string artifact = "#!/bin/sh\necho new\n";

  FeedFixture() {
    std::ofstream(program) << "#!/bin/sh\necho old\n";
    fs::permissions(program, fs::perms(0754));
    serve_feed(feed_json("1.0.0"), true);
    server.route("GET", "/quorvel-1.0.0", [this](const FakeRequest&) {
      FakeResponse r;
      r.body = artifact;
      return r;
    });
  }

  std::string feed_json(const std::string& version, std::optional<std::string> artifact_signature = std::nullopt) {
    json::Json feed{{"version", version},
                    {"notes", "- **Faster** start"},
                    {"date", "2026-12-01T10:00:00Z"},
                    {"notes_i18n", {{"de", {{"notes", "- Schneller"}, {"changelog_path", "/de/changelog"}}}}},
                    {"url", server.url("/quorvel-1.0.0")},
                    {"signature", artifact_signature.value_or(signer.sign(artifact))}};
    return feed.dump();
  }

  void serve_feed(std::string feed, bool well_signed) {
    std::string signature = well_signed ? signer.sign(feed) : TestSigner().sign(feed);
    server.route("GET", "/feed.json", [feed](const FakeRequest&) { return FakeResponse{.body = feed}; });
    server.route("GET", "/feed.json.minisig",
                 [signature](const FakeRequest&) { return FakeResponse{.body = signature}; });
  }

  Updater updater(std::string current = "0.9.0") {
    return Updater(UpdateConfig{server.url("/feed.json"), signer.public_key_line()}, current, program);
  }
};

TEST(UpdateCheck, OffersANewerSignedFeedOnly) {
  FeedFixture f;
  auto offer = f.updater().check();
  ASSERT_TRUE(offer) << offer.error().what();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.0.0");
  EXPECT_EQ((*offer)->notes, "- **Faster** start");
  EXPECT_EQ((*offer)->raw["notes_i18n"]["de"]["changelog_path"], "/de/changelog");

  auto same = f.updater("1.0.0").check();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  auto no_feed = Updater(UpdateConfig{}, "0.9.0", f.program).check();
  ASSERT_TRUE(no_feed);
  EXPECT_FALSE(no_feed->has_value());
  EXPECT_EQ(f.server.requests().size(), 4u) << "no feed, no request";
}

TEST(UpdateCheck, RefusesABadlySignedOrUnreachableFeed) {
  FeedFixture f;
  f.serve_feed(f.feed_json("1.0.0"), false);
  auto offer = f.updater().check();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "the update feed's signature does not verify");

  f.server.route("GET", "/feed.json.minisig", [](const FakeRequest&) { return FakeResponse{.status = 404}; });
  auto missing = f.updater().check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the update feed's signature could not be fetched");

  auto bad_key = Updater(UpdateConfig{f.server.url("/feed.json"), "nonsense"}, "0.9.0", f.program).check();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "the update key is not a minisign public key");

  // Only https, or plain http to this machine, judged on the host the request would go to.
  const std::size_t asked = f.server.requests().size();
  std::string local = f.server.url("/feed.json");
  for (std::string address : {std::string("http://feed.example/feed.json"),
                              "http://localhost:x@feed.example" + local.substr(local.find("/feed.json"))}) {
    auto refused = Updater(UpdateConfig{address, f.signer.public_key_line()}, "0.9.0", f.program).check();
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().message(), "the update feed address is neither https nor http to this machine");
  }
  EXPECT_EQ(f.server.requests().size(), asked);
}

TEST(UpdateInstall, ReplacesTheProgramWithTheSignedDownloadKeepingItsMode) {
  FeedFixture f;
  auto updater = f.updater();
  auto offer = updater.check();
  ASSERT_TRUE(offer && offer->has_value());
  std::optional<std::uint64_t> announced;
  std::size_t received = 0;
  auto installed = updater.download_and_install(
      **offer, {[&](std::optional<std::uint64_t> n) { announced = n; }, [&](std::size_t n) { received += n; }});
  ASSERT_TRUE(installed) << installed.error().what();
  EXPECT_EQ(announced, f.artifact.size());
  EXPECT_EQ(received, f.artifact.size());
  EXPECT_EQ(read_file(f.program).value(), f.artifact);
  EXPECT_EQ(fs::status(f.program).permissions(), fs::perms(0754));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 1) << "no file left";
}

TEST(UpdateInstall, RefusesADownloadWhoseSignatureFails) {
  FeedFixture f;
  const std::string old = read_file(f.program).value();
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"signed by another key", TestSigner().sign(f.artifact)},
      {"signature of another file", f.signer.sign("something else")},
  };
  for (const auto& c : cases) {
    f.serve_feed(f.feed_json("1.0.0", c.signature), true);
    auto offer = f.updater().check();
    ASSERT_TRUE(offer && offer->has_value()) << c.name;
    auto installed = f.updater().download_and_install(**offer, {});
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message(), "the update's signature does not verify") << c.name;
    EXPECT_EQ(read_file(f.program).value(), old) << c.name;
  }
}

TEST(UpdateInstall, LeavesAProgramTheUserCannotWriteAlone) {
  TempDir dir;
  const fs::path program = dir.path() / "quorvel";
  std::ofstream(program) << "old";
  fs::permissions(program, fs::perms(0755));
  // Root may write anything but an immutable file; others are stopped by the folder's mode.
  bool locked = ::geteuid() == 0 ? test::set_immutable(program, true)
                                 : (fs::permissions(dir.path(), fs::perms(0555)), true);
  if (!locked) GTEST_SKIP() << "this file system cannot make a file immutable, and the tests run as root";
  auto replaced = replace_program(program, "new");
  if (::geteuid() == 0) test::set_immutable(program, false);
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "the program file is not writable by this user");
  EXPECT_EQ(read_file(program).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UpdateRestart, ExecsTheProgramWithTheSameArguments) {
  TempDir dir;
  const fs::path program = dir.path() / "quorvel";
  const fs::path out = dir.path() / "args";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << "'\n";
  fs::permissions(program, fs::perms(0755));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto failed = exec_program(program, {"quorvel", "--hidden", "two words"});
    (void)failed;
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out).value(), "--hidden\ntwo words\n");

  auto missing = exec_program(dir.path() / "gone", {"gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the new program could not be started");
}

TEST(UpdateRestart, KnowsItsOwnArguments) {
  auto args = running_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), running_program().filename());
}

}  // namespace
}  // namespace quorvel::updater
