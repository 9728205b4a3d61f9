// Catalogue probes with fake programs on a temporary PATH, and the cache rules of refreshes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "agents/catalog.h"
#include "common/files.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quorvel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakePath {
 public:
  FakePath() {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (tmp_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }
  void program(const std::string& name, const std::string& body) {
    auto p = tmp_.path() / name;
    ASSERT_TRUE(write_file_atomic(p, "#!/bin/sh\n" + body + "\n"));
    ::chmod(p.c_str(), 0755);
  }
  fs::path dir() const { return tmp_.path(); }

 private:
  test::TempDir tmp_;
  std::string old_;
};

TEST(Probes, VersionFromOutputOrErrorWithinTheLimit) {
  FakePath path;
  path.program("on-stdout", "echo 'tool v1.2.3 (build)'");
  path.program("on-stderr", "echo 'v22.11.0' >&2");
  path.program("words", "echo 'some banner'; echo 9.9.9 >&2");
  path.program("nothing", "exit 0");
  path.program("fails", "echo 1.0.0; exit 1");
  path.program("sleeps", "sleep 30; echo 1.0.0");
  struct Case {
    std::string program;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"on-stdout", "1.2.3"}, {"on-stderr", "22.11.0"}, {"words", "some banner"},
                        {"nothing", std::nullopt}, {"fails", std::nullopt}, {"sleeps", std::nullopt},
                        {"not-installed", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(probe_version({c.program}, 1500ms), c.want) << c.program;
}

TEST(Probes, AHungProbeIsKilledAtItsLimit) {
  FakePath path;
  auto pidfile = path.dir() / "pid";
  path.program("hangs", "echo $$ > " + pidfile.string() + "; exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_probe({"hangs"}, 500ms).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto pid = read_file(pidfile);
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);  // killed and reaped
}

TEST(Probes, MachineWithoutNodeOrAgents) {
  FakePath path;
  ::setenv("PATH", path.dir().c_str(), 1);  // nothing but the fakes
  path.program("claude", "[ \"$1\" = auth ] && exit 1; echo 2.0.1");
  path.program("codex", "echo 'codex 0.46.0'");
  Probes probes = probe_machine(2s);
  EXPECT_EQ(probes.node_version, std::nullopt);
  EXPECT_FALSE(probes.npx_ok);
  ASSERT_EQ(probes.agents.size(), known_agents().size());
  EXPECT_EQ(probes.agents[0].version, "2.0.1");
  EXPECT_EQ(probes.agents[0].authenticated, false);  // "claude auth status" failed
  EXPECT_EQ(probes.agents[1].version, "0.46.0");
  EXPECT_EQ(probes.agents[2].version, std::nullopt);
  EXPECT_EQ(probes.agents[2].authenticated, std::nullopt);
}

Probes machine(std::string node) {
  Probes p{std::move(node), true, {}};
  for (const auto& a : known_agents()) p.agents.push_back({std::string(a.id), std::nullopt, std::nullopt});
  return p;
}

TEST(CatalogCacheRules, AgeFileAndAnnouncements) {
  test::TempDir tmp;
  auto sink = std::make_shared<test::RecordingSink>();
  int probes = 0;
  std::string node = "22.0.0";
  CatalogCache::Links links;
  links.file = tmp.path() / "agents-catalog.json";
  links.events = sink;
  links.probe = [&] {
    ++probes;
    return machine(node);
  };
  CatalogCache cache(links);

  // A catalogue from the file is answered at once, but a refresh always probes.
  cache.load_cached_probes(*catalog_from_probes(machine("22.0.0")));
  EXPECT_EQ(cache.ensure()->node_version, "22.0.0");
  EXPECT_EQ(probes, 0);
  ASSERT_TRUE(cache.refresh(std::chrono::nanoseconds::max()));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(sink->named("agents:catalog").empty());  // same as the file's
  EXPECT_EQ(*read_file(*links.file), json::compact(to_json(machine("22.0.0"))));

  // Young enough: no probe; too old for the caller: a probe, written, announced when changed.
  ASSERT_TRUE(cache.refresh(60s));
  EXPECT_EQ(probes, 1);
  fs::remove(*links.file);
  ASSERT_TRUE(cache.refresh(0s));
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(fs::exists(*links.file));
  EXPECT_TRUE(sink->named("agents:catalog").empty());
  node = "18.0.0";
  ASSERT_TRUE(cache.refresh(0s));
  ASSERT_EQ(sink->named("agents:catalog").size(), 1u);
  EXPECT_EQ(sink->named("agents:catalog")[0]["node_version"], "18.0.0");
  // A later file never replaces what a probe cached.
  cache.load_cached_probes(*catalog_from_probes(machine("1.0.0")));
  EXPECT_EQ(cache.ensure()->node_version, "18.0.0");
}

TEST(CatalogCacheRules, IncompleteProbesChangeNothing) {
  auto sink = std::make_shared<test::RecordingSink>();
  CatalogCache::Links links;
  links.events = sink;
  links.probe = [] { return Probes{"22.0.0", true, {}}; };
  CatalogCache cache(links);
  EXPECT_FALSE(cache.refresh(0s));
  EXPECT_FALSE(cache.snapshot());
  EXPECT_TRUE(sink->named("agents:catalog").empty());
}

}  // namespace
}  // namespace quorvel::agents
