// Writes a review document again and again until it is killed, as the page's commits do: each
// text is acknowledged on standard output (its sequence number) only after write_doc answered
// "written". The texts are long enough that kills land inside the writes.
//
// Usage: doc_crash_child <document> <first sequence number>
// Exit status 2 when a read or write fails, 4 on a conflict nobody else could have caused.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "commands/doc_file.h"
#include "doc_crash_text.h"
#include "support/child_steps.h"

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::filesystem::path doc = argv[1];
  long seq = std::atol(argv[2]);
  for (;; ++seq) {
    auto current = commands::load_doc(doc);
    if (!current) test::fail(current.error().what());
    auto written = commands::write_doc(doc, test::doc_crash_text(seq), current->hash, seq % 2 == 0);
    if (!written) test::fail(written.error().what());
    if (!written->written) std::_Exit(4);
    test::acknowledge(fmt::format("{}\n", seq));
  }
}
