// Appends transcript lines in a loop until it is killed, as the transcriber would: each line is
// acknowledged on standard output (its sequence number) only after append_line returned. Now and
// then it rewrites the day (a line update, a span save) so that kills also land inside rewrites.
//
// Usage: store_crash_child <transcripts folder> <first sequence number>
// Exit status 2 when a store operation fails.

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "store/store.h"
#include "support/child_steps.h"

using namespace quorvel;

namespace {

DateTime line_time(long seq) {
  static const DateTime base = parse_rfc3339("2025-03-01T08:00:00+01:00").value();
  return base + std::chrono::milliseconds(100 * seq);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  Store store{argv[1]};
  const long first = std::atol(argv[2]);
  for (long seq = first;; ++seq) {
    std::optional<std::string> lang;
    if (seq % 7 == 0) lang = seq % 14 == 0 ? "en" : "de";
    auto line = store.append_line(line_time(seq), 100, fmt::format("line {}", seq), lang);
    if (!line) test::fail(line.error().what());
    test::acknowledge(fmt::format("{}\n", seq));
    if (seq > first && seq % 13 == 0) {
      auto updated = store.update_line(line_time(seq - 1), fmt::format("line {}", seq - 1), 100);
      if (!updated) test::fail(updated.error().what());
    }
    if (seq > first + 3 && seq % 29 == 0) {
      auto saved = store.save_span(line_time(seq - 3), line_time(seq), "span", "", SpanSource::User, {}, false);
      if (!saved) test::fail(saved.error().what());
    }
  }
}
