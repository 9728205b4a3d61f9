// Measures the transcript store on a synthetic three-year corpus (1,100 day files of 400 lines,
// a span every 40 lines) and prints each figure beside a baseline measured in the same run:
// listing all spans cold and through the span index against `cat` of the same bytes, a search
// page's latency, and an append with its flush against a bare write and flush.
//
// Usage: store_bench [scratch folder]   (default: ./store-bench; the corpus is kept between runs)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "store/records.h"
#include "store/spans.h"
#include "store/store.h"

extern char** environ;

using namespace quorvel;
using Stopwatch = std::chrono::steady_clock;

namespace {

constexpr int kDays = 1100;
constexpr int kLinesPerDay = 400;
constexpr int kSpanEvery = 40;

double ms_since(Stopwatch::time_point start) {
  return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

const char* kWords[] = {"budget", "roadmap", "customer", "release", "hiring", "design", "review", "latency",
                        "migration", "quarter", "invoice", "support", "launch", "metrics", "security", "sync"};

std::string sentence(std::mt19937& random, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[random() % std::size(kWords)];
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out + ".";
}

LocalDate first_day() { return LocalDate{std::chrono::year{2022}, std::chrono::January, std::chrono::day{1}}; }

// Writes the corpus once; a marker file says it is complete.
std::uint64_t build_corpus(const fs::path& folder) {
  fs::path done = folder / ".complete";
  std::uint64_t bytes = 0;
  if (path_exists(done)) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ".jsonl") bytes += e.file_size();
    }
    return bytes;
  }
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::mt19937 random(42);
  auto start = Stopwatch::now();
  for (int d = 0; d < kDays; ++d) {
    LocalDate day{std::chrono::sys_days{first_day()} + std::chrono::days{d}};
    DateTime t{std::chrono::sys_days{day} + std::chrono::hours{8}, 3600};
    t = t - std::chrono::hours{1};  // 08:00 at +01:00
    std::string text, current_id;
    for (int i = 0; i < kLinesPerDay; ++i) {
      Record r;
      r.t = t + std::chrono::milliseconds(6000 * i + 137 * (i % 7));
      r.d = 4000 + static_cast<std::uint64_t>(random() % 2000);
      r.text = sentence(random, 8 + static_cast<int>(random() % 10));
      if (i == 0) r.lang = "en";
      int in_span = i % kSpanEvery;
      if (in_span == 0) {
        current_id = span_id(r.t);
        r.span_start = SpanStart{current_id, fmt::format("{} {}", kWords[random() % std::size(kWords)], i / kSpanEvery),
                                 random() % 3 == 0 ? sentence(random, 5) : "", r.t, SpanSource::User, {}, false};
      }
      if (in_span == kSpanEvery - 1) r.span_end = current_id;
      text += record_line(r);
      text += '\n';
    }
    bytes += text.size();
    if (auto w = write_file_atomic(day_file_path(folder, day), text, AtomicWrite{{}, 0600, false}); !w) {
      fmt::print(stderr, "store_bench: {}\n", w.error().what());
      std::exit(1);
    }
  }
  (void)write_file_atomic(done, "", AtomicWrite{{}, 0600, false});
  fmt::print("built the corpus in {:.1f} s\n", ms_since(start) / 1000);
  return bytes;
}

double time_cat(const std::vector<std::string>& files) {
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Stopwatch::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "store_bench: cannot run cat\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "store_bench: {}: {}\n", what, r.error().what());
    std::exit(1);
  }
  return std::move(*r);
}

std::vector<double> search_pages(Store& store, std::optional<std::string_view> query, int max_pages,
                                 std::size_t& spans_seen) {
  std::vector<double> latencies;
  std::optional<std::string> cursor;
  spans_seen = 0;
  for (int page = 0; page < max_pages; ++page) {
    auto start = Stopwatch::now();
    auto result = must(store.search_spans(query, cursor, 20), "search_spans");
    latencies.push_back(ms_since(start));
    spans_seen += result.spans.size();
    if (!result.next_cursor) break;
    cursor = result.next_cursor;
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "store-bench";
  fs::path corpus = scratch / "corpus";
  std::uint64_t bytes = build_corpus(corpus);
  std::vector<std::string> files;
  for (int d = 0; d < kDays; ++d) {
    files.push_back(day_file_path(corpus, LocalDate{std::chrono::sys_days{first_day()} + std::chrono::days{d}}).string());
  }
  fmt::print("corpus: {} day files, {} lines, {} spans, {:.1f} MB in {}\n", kDays, kDays * kLinesPerDay,
             kDays * kLinesPerDay / kSpanEvery, static_cast<double>(bytes) / 1e6, corpus.string());

  // Everything below reads from the page cache: one pass warms it.
  time_cat(files);
  std::vector<double> cat_runs;
  for (int i = 0; i < 5; ++i) cat_runs.push_back(time_cat(files));
  double cat_ms = median(cat_runs);

  // The least a listing must do: one stamp a day file.
  std::vector<double> stat_runs;
  for (int i = 0; i < 30; ++i) {
    auto start = Stopwatch::now();
    struct stat st {};
    for (const auto& f : files) ::stat(f.c_str(), &st);
    stat_runs.push_back(ms_since(start));
  }
  double stat_ms = median(stat_runs);

  std::vector<double> cold_runs;
  std::size_t span_count = 0;
  for (int i = 0; i < 5; ++i) {
    Store store{corpus};
    auto start = Stopwatch::now();
    span_count = must(store.list_spans(), "list_spans").size();
    cold_runs.push_back(ms_since(start));
  }
  double cold_ms = median(cold_runs);

  fs::path index_file = scratch / "span-index.json";
  fs::remove(index_file);
  Store store{corpus};
  store.attach_span_index_file(index_file);
  must(store.list_spans(), "list_spans");
  std::vector<double> warm_runs;
  for (int i = 0; i < 30; ++i) {
    auto start = Stopwatch::now();
    must(store.list_spans(), "list_spans");
    warm_runs.push_back(ms_since(start));
  }
  double warm_ms = median(warm_runs);

  std::vector<double> startup_runs;
  for (int i = 0; i < 5; ++i) {
    Store fresh{corpus};
    fresh.attach_span_index_file(index_file);
    auto start = Stopwatch::now();
    must(fresh.list_spans(), "list_spans");
    startup_runs.push_back(ms_since(start));
  }

  std::size_t seen_all = 0, seen_query = 0;
  auto pages_all = search_pages(store, std::nullopt, 300, seen_all);
  auto pages_query = search_pages(store, "roadmap 3", 300, seen_query);

  // Appends with their flush, against a bare write and flush of the same bytes to an open file.
  fs::path append_dir = scratch / "appends";
  fs::remove_all(append_dir);
  Store appender{append_dir};
  DateTime t = parse_rfc3339("2026-01-05T09:00:00+01:00").value();
  std::vector<double> append_runs, raw_runs;
  std::string line = record_line(Record{t, 4321, "A line of about the usual length for one spoken sentence.", {}, {}, {}});
  int fd = ::open((append_dir / "raw.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (int i = 0; i < 300; ++i) {
    auto start = Stopwatch::now();
    must(appender.append_line(t + std::chrono::seconds(i), 4321,
                              "A line of about the usual length for one spoken sentence.", "en"),
         "append_line");
    append_runs.push_back(ms_since(start));
    start = Stopwatch::now();
    (void)write_all(fd, line + "\n");
    ::fdatasync(fd);
    raw_runs.push_back(ms_since(start));
  }
  ::close(fd);

  fmt::print("\n{:<44}{:>10}  {}\n", "measure", "ms", "ratio");
  fmt::print("{:<44}{:>10.2f}  1 (baseline)\n", "cat of every day file", cat_ms);
  fmt::print("{:<44}{:>10.3f}  {:.4f}x cat\n", "stat of every day file", stat_ms, stat_ms / cat_ms);
  fmt::print("{:<44}{:>10.2f}  {:.2f}x cat\n", "list_spans cold, no index", cold_ms, cold_ms / cat_ms);
  fmt::print("{:<44}{:>10.3f}  {:.4f}x cat, {:.2f}x the stats; cold/warm {:.0f}x\n",
             "list_spans warm, through the index", warm_ms, warm_ms / cat_ms, warm_ms / stat_ms, cold_ms / warm_ms);
  fmt::print("{:<44}{:>10.2f}  {:.2f}x cat\n", "list_spans at start-up, index file read", median(startup_runs),
             median(startup_runs) / cat_ms);
  fmt::print("{:<44}{:>10.2f}  p99 {:.2f} ms over {} pages ({} spans)\n", "search_spans page, no query, p50",
             percentile(pages_all, 0.5), percentile(pages_all, 0.99), pages_all.size(), seen_all);
  fmt::print("{:<44}{:>10.2f}  p99 {:.2f} ms over {} pages ({} spans)\n", "search_spans page, \"roadmap 3\", p50",
             percentile(pages_query, 0.5), percentile(pages_query, 0.99), pages_query.size(), seen_query);
  fmt::print("{:<44}{:>10.3f}  p99 {:.3f} ms; {:.2f}x a bare write+fdatasync (p50 {:.3f} ms)\n",
             "append_line with fdatasync, p50", percentile(append_runs, 0.5), percentile(append_runs, 0.99),
             percentile(append_runs, 0.5) / percentile(raw_runs, 0.5), percentile(raw_runs, 0.5));
  fmt::print("\n{} spans listed. Targets: warm list under 5 ms: {}; warm at least 20x faster than cold: {}; "
             "search page under 20 ms (p99): {}\n",
             span_count, warm_ms < 5 ? "met" : "MISSED", cold_ms / warm_ms >= 20 ? "met" : "MISSED",
             std::max(percentile(pages_all, 0.99), percentile(pages_query, 0.99)) < 20 ? "met" : "MISSED");
  return 0;
}
