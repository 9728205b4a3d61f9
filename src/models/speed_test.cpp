#include "models/speed_test.h"

#include <charconv>
#include <cmath>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/unicode_text.h"
#include "models/benchmark_cli.h"

namespace quorvel {

namespace {

constexpr const char* kSpeedTestLog = "quorvel_lib::transcriber::speed";

std::string_view trim_end(std::string_view text) {
  while (auto c = last_code_point(text)) {
    if (!is_white_space(c->value)) break;
    text.remove_suffix(c->size);
  }
  return text;
}

std::optional<Nanos> parse_seconds(std::string_view text) {
  // from_chars knows no leading "+"; a negative or endless number is read and then refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  double ns = std::round(static_cast<double>(value) * 1e9);
  if (!std::isfinite(ns) || ns < 0 || ns > 9.0e18) return std::nullopt;
  return Nanos(static_cast<std::int64_t>(ns));
}

// Reads the child's standard output into lines until it ends, fails, stops being UTF-8 or
// nobody listens any more; closes the pipe when it stops.
void read_lines(int fd, Sender<std::string> lines) {
  pthread_setname_np(pthread_self(), "speed-test-out");
  std::string pending;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool stop = false;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      if (line.ends_with('\r')) line.pop_back();
      if (!is_valid_utf8(line) || !lines.send(std::move(line))) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    pending.erase(0, start);
  }
  ::close(fd);
}

std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback) {
  auto secs = env_whole_number(name, 86'400, kSpeedTestLog);
  return secs ? std::chrono::seconds(*secs) : fallback;
}

}  // namespace

std::optional<BenchmarkLine> parse_benchmark_line(std::string_view line) {
  line = trim_end(line);
  if (!line.starts_with(kBenchmarkPrefix)) return std::nullopt;
  line.remove_prefix(std::string_view(kBenchmarkPrefix).size());
  if (line == "loaded") return BenchmarkLine{BenchmarkLine::Kind::Loaded};
  if (line.starts_with("done ")) {
    auto seconds = parse_seconds(line.substr(5));
    if (!seconds) return std::nullopt;
    return BenchmarkLine{BenchmarkLine::Kind::Done, *seconds};
  }
  if (line.starts_with("error ")) return BenchmarkLine{BenchmarkLine::Kind::Error, Nanos(0), std::string(line.substr(6))};
  return std::nullopt;
}

BenchmarkLine read_benchmark_line(Receiver<std::string>& lines, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    bool timed_out = false;
    auto line = lines.recv_for(left, &timed_out);
    if (timed_out) return {BenchmarkLine::Kind::TimedOut};
    if (!line) return {BenchmarkLine::Kind::Closed};
    if (auto parsed = parse_benchmark_line(*line)) return *parsed;
  }
}

SpeedTestOptions speed_test_options_from_env() {
  SpeedTestOptions options;
  options.load_limit = env_seconds("QUORVEL_SPEED_TEST_LOAD_SECS", options.load_limit);
  options.cap = env_seconds("QUORVEL_SPEED_TEST_CAP_SECS", options.cap);
  return options;
}

namespace {

// The program in benchmark mode for one model, its output read into lines by a thread of its
// own. The child is ended and reaped, and the reader joined, by `end` or by the destructor.
struct BenchmarkChild {
  BenchmarkChild(ChildProcess p, Receiver<std::string> l, std::thread r)
      : process(std::move(p)), lines(std::move(l)), reader(std::move(r)) {}
  BenchmarkChild(BenchmarkChild&&) = default;
  ~BenchmarkChild() {
    if (reader.joinable()) (void)end();
  }

  ChildProcess process;
  Receiver<std::string> lines;
  std::thread reader;

  // Kills the child and waits for it; its exit status, or 128 + the signal that ended it.
  std::optional<int> end() {
    // All of the model's memory and computing live in the child: ending it frees them at once.
    (void)process.kill();
    auto status = process.wait();
    // The reader ends with the child's output, or at its next line once nobody takes lines.
    lines.close();
    if (reader.joinable()) reader.join();
    return status ? std::optional<int>(*status) : std::nullopt;
  }
};

Result<BenchmarkChild> start_benchmark_child(Engine engine, const std::filesystem::path& model_path,
                                             const SpeedTestOptions& options) {
  std::filesystem::path executable = options.executable;
  if (executable.empty()) {
    TRY(executable, current_executable());
  }
  TRY(ChildProcess child,
      ChildProcess::spawn(executable, {"benchmark", std::string(engine_name(engine)), model_path.string()}));
  int out = child.take_stdout();
  if (out < 0) return fail("the speed test process has no stdout");
  auto [sender, lines] = make_channel<std::string>(1024);
  std::thread reader(read_lines, out, std::move(sender));
  return BenchmarkChild{std::move(child), std::move(lines), std::move(reader)};
}

}  // namespace

Result<SpeedResult> run_speed_test(Engine engine, const std::filesystem::path& model_path, EventSink* events,
                                   std::string_view name, const SpeedTestOptions& options) {
  TRY(BenchmarkChild child, start_benchmark_child(engine, model_path, options));
  auto& lines = child.lines;

  using Clock = std::chrono::steady_clock;
  const Nanos clip = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(
      static_cast<double>(kBenchmarkClipSamples) / static_cast<double>(kBenchmarkClipRate)));
  const float audio_secs = seconds_f32(clip);

  auto exchange = [&]() -> Result<SpeedResult> {
    BenchmarkLine first = read_benchmark_line(lines, Clock::now() + options.load_limit);
    switch (first.kind) {
      case BenchmarkLine::Kind::Loaded: break;
      case BenchmarkLine::Kind::Done: return fail("the speed test answered before loading");
      case BenchmarkLine::Kind::Error: return fail(first.text);
      case BenchmarkLine::Kind::Closed: return fail("the speed test process stopped without an answer");
      case BenchmarkLine::Kind::TimedOut: return fail("the model took too long to load");
    }
    if (events) {
      json::Json started = json::Json::object();
      started["name"] = name;
      started["cap_secs"] = std::chrono::ceil<std::chrono::seconds>(options.cap).count();
      if (auto sent = events->emit("model:benchmark_started", started); !sent) {
        log::debug(kSpeedTestLog, "model:benchmark_started not delivered: {}", sent.error().what());
      }
    }
    BenchmarkLine second = read_benchmark_line(lines, Clock::now() + options.cap);
    switch (second.kind) {
      case BenchmarkLine::Kind::Done:
        return SpeedResult{seconds_f32(second.seconds) / audio_secs, audio_secs, false};
      case BenchmarkLine::Kind::TimedOut:
        return SpeedResult{seconds_f32(options.cap) / audio_secs, audio_secs, true};
      case BenchmarkLine::Kind::Loaded: return fail("the speed test loaded twice");
      case BenchmarkLine::Kind::Error: return fail(second.text);
      case BenchmarkLine::Kind::Closed: break;
    }
    return fail("the speed test process stopped without an answer");
  };
  auto result = exchange();
  child.end();
  return result;
}

Result<void> trial_load_model(Engine engine, const std::filesystem::path& model_path, const SpeedTestOptions& options) {
  TRY(BenchmarkChild child, start_benchmark_child(engine, model_path, options));
  const auto ended = [](std::optional<int> status, std::string_view doing) -> Error {
    if (status && *status > 128) return Error(fmt::format("{} crashed its process (signal {})", doing, *status - 128));
    if (status) return Error(fmt::format("the process {} stopped without an answer (status {})", doing, *status));
    return Error(fmt::format("the process {} stopped without an answer", doing));
  };
  const BenchmarkLine first = read_benchmark_line(child.lines, std::chrono::steady_clock::now() + options.load_limit);
  switch (first.kind) {
    case BenchmarkLine::Kind::Loaded: break;
    case BenchmarkLine::Kind::Error: return fail(first.text);
    case BenchmarkLine::Kind::TimedOut: return fail("the model took too long to load");
    case BenchmarkLine::Kind::Done:
    case BenchmarkLine::Kind::Closed: return fail(ended(child.end(), "loading the model"));
  }
  // A file can load and still end the process at its first speech (an assertion or a throw inside
  // whisper.cpp): the child transcribes the clip, so that happens there. Those come in the encoder
  // and the first decoding steps, well inside the speed test's cap; a model still at work then has
  // shown that it runs (random weights may decode for minutes).
  const BenchmarkLine second = read_benchmark_line(child.lines, std::chrono::steady_clock::now() + options.cap);
  const auto status = child.end();
  switch (second.kind) {
    case BenchmarkLine::Kind::Done:
    // A slow model has shown that it runs; the speed test says how slow.
    case BenchmarkLine::Kind::TimedOut: return {};
    case BenchmarkLine::Kind::Error:
      if (second.text == kBenchmarkNoText) return {};
      return fail(second.text);
    case BenchmarkLine::Kind::Loaded: return fail("the speed test loaded twice");
    case BenchmarkLine::Kind::Closed: break;
  }
  return fail(ended(status, "transcribing with the model"));
}

}  // namespace quorvel
