#include "models/speed_test.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "models/models_fakes.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = BenchmarkLine::Kind;

TEST(BenchmarkLines, OnlyProtocolLinesThatParseCount) {
  struct Case {
    std::string line;
    std::optional<BenchmarkLine> parsed;
  } cases[] = {
      {"quorvel-benchmark: loaded", BenchmarkLine{Kind::Loaded}},
      {"quorvel-benchmark: loaded  ", BenchmarkLine{Kind::Loaded}},
      {"quorvel-benchmark: loaded\r", BenchmarkLine{Kind::Loaded}},
      {"quorvel-benchmark: loaded\xC2\xA0", BenchmarkLine{Kind::Loaded}},  // a no-break space
      {"quorvel-benchmark: done 2.084", BenchmarkLine{Kind::Done, 2'084'000'111ns}},
      {"quorvel-benchmark: done 3", BenchmarkLine{Kind::Done, 3s}},
      {"quorvel-benchmark: done +1.5", BenchmarkLine{Kind::Done, 1500ms}},
      {"quorvel-benchmark: error \xE2\x80\x8B", BenchmarkLine{Kind::Error, 0ns, "\xE2\x80\x8B"}},
      {"quorvel-benchmark: error load failed: no file", BenchmarkLine{Kind::Error, 0ns, "load failed: no file"}},
      {"quorvel-benchmark: done soon", std::nullopt},
      {"quorvel-benchmark: done -1", std::nullopt},
      {"quorvel-benchmark: done inf", std::nullopt},
      {"quorvel-benchmark: done nan", std::nullopt},
      {"quorvel-benchmark: done ", std::nullopt},
      {"quorvel-benchmark: error", std::nullopt},
      {"quorvel-benchmark: error ", std::nullopt},  // trailing blanks go first
      {"quorvel-benchmark: loaded twice", std::nullopt},
      {"quorvel-benchmark:loaded", std::nullopt},
      {" quorvel-benchmark: loaded", std::nullopt},
      {"whisper_init: loading model", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_benchmark_line(c.line), c.parsed) << c.line;
}

TEST(BenchmarkLines, ReadingSkipsNoiseAndTellsTimeOutsFromTheEnd) {
  auto [tx, rx] = make_channel<std::string>(16);
  tx.send("noise");
  tx.send("quorvel-benchmark: done soon");
  tx.send("quorvel-benchmark: loaded");
  EXPECT_EQ(read_benchmark_line(rx, std::chrono::steady_clock::now() + 1s).kind, Kind::Loaded);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_benchmark_line(rx, started + 50ms).kind, Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // A deadline already passed still answers what is waiting.
  tx.send("quorvel-benchmark: error late");
  EXPECT_EQ(read_benchmark_line(rx, started).text, "late");
  { auto gone = std::move(tx); }
  EXPECT_EQ(read_benchmark_line(rx, std::chrono::steady_clock::now() + 10s).kind, Kind::Closed);
}

TEST(SpeedResultJson, ShortestFloats) {
  EXPECT_EQ(speed_result_json({0.2878f, 10.42f, false}), R"({"real_time_factor":0.2878,"audio_secs":10.42,"timed_out":false})");
  EXPECT_EQ(speed_result_json({15.0f / 10.42f, 10.42f, true}),
            R"({"real_time_factor":1.4395393,"audio_secs":10.42,"timed_out":true})");
}

// Child programs that stand in for the benchmark mode, written as shell scripts.
class SpeedTest : public ::testing::Test {
 protected:
  fs::path child(const std::string& name, const std::string& body) {
    fs::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  SpeedTestOptions limits(const fs::path& executable) const {
    return {executable, 2s, 300ms};
  }
  // Running or sleeping; a killed process that nobody has reaped yet counts as gone.
  static bool alive(const fs::path& pid_file) {
    auto pid = read_file(pid_file);
    if (!pid) return false;
    auto stat = read_file("/proc/" + std::to_string(std::stoi(*pid)) + "/stat");
    if (!stat) return false;
    auto state = stat->find(") ");
    return state != std::string::npos && (*stat)[state + 2] != 'Z' && (*stat)[state + 2] != 'X';
  }

  test::TempDir dir;
  test::RecordingSink events;
};

TEST_F(SpeedTest, FigureFromTheChildsTime) {
  fs::path args = dir.path() / "args";
  auto exe = child("fast", "echo \"$@\" > " + args.string() +
                               "\necho starting up\necho 'quorvel-benchmark: loaded'\n"
                               "echo 'quorvel-benchmark: done 2.084'");
  auto result = run_speed_test(Engine::Parakeet, "/models/parakeet-v3", &events, "parakeet-v3", {exe});
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(*result, (SpeedResult{2.084f / 10.42f, 10.42f, false}));
  EXPECT_FLOAT_EQ(result->real_time_factor, 0.2f);
  EXPECT_EQ(*read_file(args), "benchmark parakeet /models/parakeet-v3\n");
  auto started = events.named("model:benchmark_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(json::compact(started[0]), R"({"name":"parakeet-v3","cap_secs":15})");
}

TEST_F(SpeedTest, ATranscriptionPastTheCapIsATimedOutFigure) {
  fs::path pids = dir.path() / "pid";
  auto exe = child("hangs", "echo 'quorvel-benchmark: loaded'\nsleep 1000 &\necho $! > " + pids.string() + "\nwait");
  auto started = std::chrono::steady_clock::now();
  auto result = run_speed_test(Engine::Whisper, "/m.bin", &events, "Tiny model", limits(exe));
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(*result, (SpeedResult{0.3f / 10.42f, 10.42f, true}));
  EXPECT_EQ(json::compact(events.named("model:benchmark_started").at(0)), R"({"name":"Tiny model","cap_secs":1})");
  // The whole process group is gone, the child's own children too (a signal takes a moment).
  for (int i = 0; i < 200 && alive(pids); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pids));
}

TEST_F(SpeedTest, FailuresOfTheChild) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  } cases[] = {
      {"never-loads", "sleep 1000", "the model took too long to load"},
      {"exits", "exit 3", "the speed test process stopped without an answer"},
      {"dies-while-running", "echo 'quorvel-benchmark: loaded'\nexit 1", "the speed test process stopped without an answer"},
      {"done-first", "echo 'quorvel-benchmark: done 1'", "the speed test answered before loading"},
      {"loads-twice", "echo 'quorvel-benchmark: loaded'\necho 'quorvel-benchmark: loaded'\nsleep 1000",
       "the speed test loaded twice"},
      {"load-error", "echo 'quorvel-benchmark: error whisper load failed: bad magic'\nsleep 1000",
       "whisper load failed: bad magic"},
      {"run-error", "echo 'quorvel-benchmark: loaded'\necho 'quorvel-benchmark: error the model returned no text for the speed test'",
       "the model returned no text for the speed test"},
      {"not-utf8", "printf 'caf\\351\\n'\necho 'quorvel-benchmark: loaded'\nsleep 1000",
       "the speed test process stopped without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = limits(child(c.name, c.script));
    options.load_limit = 300ms;
    auto result = run_speed_test(Engine::Whisper, "/m.bin", nullptr, "tiny", options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), c.error);
  }
  auto missing = run_speed_test(Engine::Whisper, "/m.bin", nullptr, "tiny", {dir.path() / "nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
}

// The trial runs the model on the clip once: a file that loads and then ends the process at its
// first speech is refused there, not in the program.
TEST_F(SpeedTest, ATrialRunsTheModelOnceBeforeItIsTaken) {
  fs::path pids = dir.path() / "pid";
  const std::string loaded = "echo 'quorvel-benchmark: loaded'\n";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: the model is taken
  } cases[] = {
      {"runs", loaded + "echo 'quorvel-benchmark: done 0.5'", ""},
      // Random or silent weights may hear nothing in the clip: the model still runs.
      {"hears-nothing", loaded + "echo 'quorvel-benchmark: error the model returned no text for the speed test'", ""},
      // A model still at work after the cap has shown that it runs; the work it started ends with it.
      {"slow", loaded + "sleep 1000 &\necho $! > " + pids.string() + "\nwait", ""},
      {"refuses", "echo 'quorvel-benchmark: error failed to load whisper model /m.bin: no tensor decoder.ln.bias'",
       "failed to load whisper model /m.bin: no tensor decoder.ln.bias"},
      {"crashes", "kill -SEGV $$", "loading the model crashed its process (signal 11)"},
      {"aborts", "kill -ABRT $$", "loading the model crashed its process (signal 6)"},
      {"exits", "exit 3", "the process loading the model stopped without an answer (status 3)"},
      {"hangs", "sleep 1000", "the model took too long to load"},
      {"aborts-at-the-first-speech", loaded + "kill -ABRT $$", "transcribing with the model crashed its process (signal 6)"},
      {"exits-at-the-first-speech", loaded + "exit 1",
       "the process transcribing with the model stopped without an answer (status 1)"},
      {"fails-to-transcribe", loaded + "echo 'quorvel-benchmark: error whisper.cpp failed to transcribe (status -6)'",
       "whisper.cpp failed to transcribe (status -6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = limits(child(c.name, c.script));
    // Only the hanging child waits for the load limit and the slow one for the cap; the others are
    // judged by what they say.
    options.load_limit = std::string_view(c.name) == "hangs" ? 300ms : 60s;
    options.cap = std::string_view(c.name) == "slow" ? 300ms : 60s;
    auto tried = trial_load_model(Engine::Whisper, "/m.bin", options);
    if (c.error.empty()) {
      EXPECT_TRUE(tried) << tried.error().what();
    } else {
      ASSERT_FALSE(tried);
      EXPECT_EQ(tried.error().what(), c.error);
    }
  }
  // The slow child was ended at the cap, the work it started too.
  for (int i = 0; i < 200 && alive(pids); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pids));
}

TEST(SpeedTestSettings, FromTheEnvironment) {
  test::ScopedEnv env;
  env.set("QUORVEL_SPEED_TEST_LOAD_SECS", "3").set("QUORVEL_SPEED_TEST_CAP_SECS", "later");
  auto options = speed_test_options_from_env();
  EXPECT_EQ(options.load_limit, 3s);
  EXPECT_EQ(options.cap, 15s);
  EXPECT_TRUE(options.executable.empty());
}

}  // namespace
}  // namespace quorvel
