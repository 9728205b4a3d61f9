// What a span's session listing costs for a 100 MB session log: the log read whole and its
// outputs found (how every listing read it before) beside the kept summary (LogSummaries), read
// first, read again unchanged, read again after the session wrote one more line (at the end of
// the outputs, and inside them), and the row the listing sends; in one run. A second log holds two
// tool calls of 50,000 paths each.

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agents/events.h"
#include "agents/log_summaries.h"
#include "agents/session_log.h"

namespace {

using namespace quorvel;
using namespace std::chrono;
namespace fs = std::filesystem;
using json::Json;

template <typename F>
double millis(F f) {
  auto start = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100;
  char tmpl[] = "/tmp/quorvel-listing-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  agents::Meta meta{"claude", "Notes", agents::NameSource::Auto, std::nullopt, "/w", "p", std::string("s1")};

  auto log = agents::agent_log_path(dir, "S", "20250101T000000000");
  (void)agents::create_session_log(log, meta);
  {
    agents::LogAppender out(log);
    std::string batch;
    std::size_t size = 0;
    for (long i = 0; size < megabytes << 20; ++i) {
      std::string line =
          i % 1000 == 999
              ? json::compact(Json{{"type", "tool_call"}, {"id", fmt::format("t{}", i)}, {"title", "Edit"}, {"kind", "edit"},
                                   {"status", "completed"}, {"locations", {fmt::format("/w/file-{}.md", i)}},
                                   {"at", "2025-01-01T00:00:00+00:00"}})
              : json::compact(Json{{"type", "message_chunk"},
                                   {"text", fmt::format("Paragraph {}: the meeting agreed to ship the notes feature next "
                                                        "week with tests and a review by Ann.\n\n", i)},
                                   {"at", "2025-01-01T00:00:00+00:00"}});
      batch += line;
      batch += '\n';
      size += line.size() + 1;
      if (batch.size() > (1 << 20)) {
        (void)out.append(batch);
        batch.clear();
      }
    }
    (void)out.append(batch);
  }

  auto wide = agents::agent_log_path(dir, "S", "20250101T000000001");
  (void)agents::create_session_log(wide, meta);
  {
    agents::LogAppender out(wide);
    for (int call = 0; call < 2; ++call) {
      Json locations = Json::array();
      for (int i = 0; i < 50000; ++i) locations.push_back(fmt::format("/w/{}/out-{}.md", call, i));
      (void)out.append(json::compact(Json{{"type", "tool_call"}, {"id", fmt::format("c{}", call)}, {"title", "Edit"},
                                          {"kind", "edit"}, {"status", "completed"}, {"locations", locations},
                                          {"at", "2025-01-01T00:00:00+00:00"}}) + "\n");
    }
  }

  for (const auto& [name, path] : {std::pair{"100 MB log", log}, std::pair{"two calls of 50,000 paths", wide}}) {
    std::size_t whole_outputs = 0, kept_outputs = 0;
    double whole = millis([&] {
      auto read = agents::read_log_meta(path);
      if (read) whole_outputs = agents::session_outputs(read->events).size();
    });
    agents::LogSummaries summaries;
    double first = millis([&] { kept_outputs = summaries.read(path).outputs->size(); });
    double again = millis([&] { (void)summaries.read(path); });
    (void)agents::append_log_line(path, Json{{"type", "write_file"}, {"path", "/w/last.md"}, {"at", "t"}});
    double grown = millis([&] { kept_outputs = summaries.read(path).outputs->size(); });
    // An edit that completes after a write that came later: its path goes before that write's.
    (void)agents::append_log_line(path, Json{{"type", "tool_call"}, {"id", "late"}, {"title", "Edit"}, {"kind", "edit"},
                                             {"status", "pending"}, {"locations", {"/w/late.md"}}, {"at", "t"}});
    (void)agents::append_log_line(path, Json{{"type", "write_file"}, {"path", "/w/later.md"}, {"at", "t"}});
    (void)summaries.read(path);
    (void)agents::append_log_line(path, Json{{"type", "tool_call_update"}, {"id", "late"}, {"status", "completed"}, {"at", "t"}});
    double inside = millis([&] { kept_outputs = summaries.read(path).outputs->size(); });
    // What the listing sends of it: the session's row as JSON text.
    std::size_t row_bytes = 0;
    double row = millis([&] {
      auto summary = summaries.read(path);
      row_bytes = json::compact(Json{{"id", "20250101T000000000"}, {"name", summary.meta ? summary.meta->name : ""},
                                     {"status", "dead"}, {"outputs", *summary.outputs}})
                      .size();
    });
    fmt::print("{}: {} outputs ({} read whole)\n", name, kept_outputs, whole_outputs);
    fmt::print("  read whole, outputs found:   {:.1f} ms\n", whole);
    fmt::print("  kept summary, first read:    {:.1f} ms ({:.1f}x faster)\n", first, whole / first);
    fmt::print("  kept summary, unchanged:     {:.2f} ms ({:.0f}x faster)\n", again, whole / again);
    fmt::print("  kept summary, one line on:   {:.2f} ms ({:.0f}x faster)\n", grown, whole / grown);
    fmt::print("  one line on, inside the list: {:.2f} ms ({:.0f}x faster)\n", inside, whole / inside);
    fmt::print("  listing's row as text ({} KB): {:.1f} ms ({:.1f}x faster)\n", row_bytes >> 10, row, whole / row);
  }
  fs::remove_all(dir);
  return 0;
}
