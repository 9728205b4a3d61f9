// When the engine runs passes, its thread's start and stop, and lines held during a pull that
// survive the program being killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "git_sync/git_fixture.h"
#include "git_sync/git_outcome.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using git::PassSchedule;
using json::Json;

StoreChange on(int day_of_march) {
  StoreChange c;
  c.kind = StoreChangeKind::SpanEdited;
  c.day = LocalDate{year{2025}, month{3}, day{static_cast<unsigned>(day_of_march)}};
  c.title = "Standup";
  return c;
}

TEST(PassScheduleTest, ChangesWaitForQuietAndChecksComeOnTime) {
  const git::EngineTimings timings{seconds(30), seconds(300), seconds(5)};
  const PassSchedule::TimePoint t0{};
  PassSchedule s(t0, timings);
  EXPECT_EQ(s.deadline(), t0 + seconds(30));

  // Notices at t, t+3 s and t+6 s: one pass at t+11 s with all three.
  const auto t = t0 + seconds(1);
  s.notice(on(1), t);
  s.notice(on(1), t + seconds(3));
  EXPECT_TRUE(s.take_due_groups(t + seconds(7)).empty());
  s.notice(on(1), t + seconds(6));
  EXPECT_EQ(s.deadline(), t + seconds(11));
  EXPECT_TRUE(s.take_due_groups(t + seconds(10)).empty());
  auto due = s.take_due_groups(t + seconds(11));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due.begin()->second.size(), 3u);

  // Two dates due in the same turn: one pass, the older date first.
  s.notice(on(4), t + seconds(12));
  s.notice(on(2), t + seconds(13));
  due = s.take_due_groups(t + seconds(20));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due.begin()->first, on(2).day);

  // The check: at 30 s, then 300 s later; a settings change brings it forward to at once.
  EXPECT_FALSE(s.take_check(t0 + seconds(29)));
  EXPECT_TRUE(s.take_check(t0 + seconds(30)));
  EXPECT_FALSE(s.take_check(t0 + seconds(300)));
  s.settings_changed(t0 + seconds(100));
  EXPECT_TRUE(s.take_check(t0 + seconds(100)));
  EXPECT_EQ(s.deadline(), t0 + seconds(400));
}

class EngineThread : public GitFixture {};

// A settings change runs the day-end pass at once; span edits become a change pass after the
// quiet time; the outcome reaches the listener on the engine's thread.
TEST_F(EngineThread, SettingsChangesAndSpanEditsStartPasses) {
  write_day("2025-03-01", {"hello"});
  git::EngineOptions options;
  options.timings = git::EngineTimings{hours(1), hours(1), milliseconds(50)};
  git::GitSyncEngine engine(store_, GitSettings{}, options);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> seen;
  engine.set_outcome_listener([&](const git::GitOutcome& o) {
    std::lock_guard lock(mutex);
    seen.push_back(git::to_json(o));
    cv.notify_all();
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, seconds(30), [&] { return seen.size() >= n; });
  };
  ASSERT_TRUE(engine.start());
  engine.update_settings(GitSettings{});
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(seen[0]["days"], Json({"2025-03-01"}));

  auto saved = store_->save_span(parse_rfc3339("2025-03-01T09:00:00Z").value(),
                                 parse_rfc3339("2025-03-01T09:00:00Z").value(), "Standup", "", SpanSource::User,
                                 std::nullopt, false);
  ASSERT_TRUE(saved) << saved.error().what();
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(log_subjects(folder()).front(), "Quorvel 2025-03-01: Standup");
  engine.stop();
  engine.stop();
}

// With day-end commits off and span-change commits on, the periodic check still pushes what the
// remote lacks, also when no push of this run has failed.
TEST_F(EngineThread, TheCheckPushesWhatTheRemoteLacks) {
  const fs::path origin = bare("origin");
  git(folder(), {"remote", "add", "origin", origin.string()});
  git(folder(), {"push", "-q", "origin", "main"});
  write_day("2025-03-01", {"committed, never pushed"});
  commit_all(folder(), "left unpushed");
  GitSettings settings;
  settings.commit_day_end = false;
  git::EngineOptions options;
  options.timings = git::EngineTimings{hours(1), hours(1), hours(1)};
  git::GitSyncEngine engine(store_, settings, options);
  std::promise<Json> pushed;
  std::atomic<bool> told{false};
  engine.set_outcome_listener([&](const git::GitOutcome& o) {
    if (!told.exchange(true)) pushed.set_value(git::to_json(o));
  });
  ASSERT_TRUE(engine.start());
  engine.update_settings(settings);
  auto answer = pushed.get_future();
  ASSERT_EQ(answer.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get()["kind"], "pushed");
  EXPECT_EQ(log_subjects(origin, "main").front(), "left unpushed");
  engine.stop();
}

// A push that hangs (a git daemon that accepts and never answers) is killed when the engine
// stops; the thread is joined and nothing is published.
TEST_F(EngineThread, StoppingKillsAHangingPushAndJoins) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  git(folder(), {"remote", "add", "origin", fmt::format("git://127.0.0.1:{}/r.git", ntohs(addr.sin_port))});
  write_day("2025-03-01", {"hello"});

  auto engine = std::make_unique<git::GitSyncEngine>(store_, GitSettings{},
                                                     git::EngineOptions{&system_clock(), {hours(1), hours(1), hours(1)}});
  bool published = false;
  engine->set_outcome_listener([&](const git::GitOutcome&) { published = true; });
  ASSERT_TRUE(engine->start());
  engine->update_settings(GitSettings{});
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  engine.reset();  // stops and joins
  // git, killed, has closed its end.
  char byte;
  while (::read(connection, &byte, 1) > 0) {
  }
  ::close(connection);
  ::close(listener);
  EXPECT_FALSE(published);
  EXPECT_EQ(log_subjects(folder()).front(), "Quorvel 2025-03-01: transcript of the day");
}

// The program quits while a conflicting rebase waits for its hand-off: the rebase is aborted, the
// lines held meanwhile are written, and the interrupted pass reports nothing.
TEST_F(EngineThread, AQuitDuringAPullAbortsTheRebaseAndWritesTheHeldLines) {
  fs::path origin = bare("origin");
  git(folder(), {"remote", "add", "origin", origin.string()});
  write_day("2025-03-01", {"base"});
  commit_all(folder(), "day one");
  git(folder(), {"push", "-q", "origin", "main"});
  fs::path colleague = tmp_.path() / "colleague";
  git(tmp_.path(), {"clone", "-q", origin.string(), colleague.string()});
  write_day("2025-03-01", {"base", "theirs"}, colleague);
  commit_all(colleague, "theirs");
  git(colleague, {"push", "-q", "origin", "main"});
  write_day("2025-03-01", {"base", "ours"});

  auto engine = std::make_unique<git::GitSyncEngine>(store_, GitSettings{},
                                                     git::EngineOptions{&system_clock(), {hours(1), hours(1), hours(1)}});
  bool published = false;
  engine->set_outcome_listener([&](const git::GitOutcome&) { published = true; });
  std::atomic<bool> handing_off{false};
  auto* e = engine.get();
  engine->set_conflict_resolver([&, e](const GitSettings&) {
    EXPECT_TRUE(store_->append_line(parse_rfc3339("2025-03-05T10:00:00Z").value(), 1, "held", std::nullopt));
    handing_off = true;
    // An agent at work until the program quits.
    while (!e->stopping()) std::this_thread::sleep_for(milliseconds(1));
    return std::optional<git::ResolverAgent>();
  });
  ASSERT_TRUE(engine->start());
  engine->update_settings(GitSettings{});
  while (!handing_off) std::this_thread::sleep_for(milliseconds(1));
  engine.reset();

  EXPECT_FALSE(published);
  EXPECT_FALSE(path_exists(folder() / ".git/rebase-merge"));
  EXPECT_FALSE(path_exists(folder() / ".git/rebase-apply"));
  EXPECT_NE(read(folder() / "2025-03-05.jsonl").find("held"), std::string::npos);
  EXPECT_EQ(log_subjects(folder()).front(), "Quorvel 2025-03-01: transcript of the day");
}

// The program is killed while a pull holds lines: the next start writes them, once.
TEST_F(EngineThread, LinesHeldWhenTheProgramIsKilledAreWrittenAtTheNextStart) {
  const fs::path journal = tmp_.path() / "data" / "git-held-lines.jsonl";
  write_day("2025-03-05", {"before the pull"});
  const auto t = parse_rfc3339("2025-03-05T10:00:00Z").value();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store store(folder());
    store.set_hold_journal(journal);
    store.hold_writes();
    for (int i = 0; i < 3; ++i) (void)store.append_line(t + seconds(i), 100, fmt::format("held {}", i), std::nullopt);
    (void)store.update_line(t + seconds(1), "held 1, corrected", 150);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const LocalDate today{year{2025}, month{3}, day{5}};
  EXPECT_EQ(store_->load_day(today)->size(), 1u);

  // The first held line had reached its day file before the crash.
  ASSERT_TRUE(store_->append_line(t, 100, "held 0", std::nullopt));
  auto written = recover_hold_journal(journal, folder());
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(*written, 2u);
  auto lines = store_->load_day(today);
  ASSERT_TRUE(lines);
  std::vector<std::string> texts;
  for (const auto& l : *lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"before the pull", "held 0", "held 1, corrected", "held 2"}));
  EXPECT_FALSE(path_exists(journal));
  EXPECT_EQ(*recover_hold_journal(journal, folder()), 0u);

  // A hold that ends normally leaves no journal behind.
  store_->set_hold_journal(journal);
  store_->hold_writes();
  ASSERT_TRUE(store_->append_line(t + seconds(9), 100, "held 9", std::nullopt));
  EXPECT_TRUE(path_exists(journal));
  store_->apply_held_lines();
  EXPECT_FALSE(path_exists(journal));
  EXPECT_EQ(store_->load_day(today)->size(), 5u);
}

}  // namespace
}  // namespace quorvel::test
