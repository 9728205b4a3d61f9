// Writes a review document again and again until it is killed, as the page's commits do: each
// text is acknowledged on standard output (its sequence number) only after write_doc answered
// "written". The texts are long enough that kills land inside the writes.
//
// Usage: doc_crash_child <document> <first sequence number>
// Exit status 2 when a read or write fails, 4 on a conflict nobody else could have caused.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "commands/doc_file.h"
#include "doc_crash_text.h"

using namespace quorvel;

namespace {

void acknowledge(long seq) {
  auto text = fmt::format("{}\n", seq);
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

[[noreturn]] void failed(const Error& e) {
  fmt::print(stderr, "doc_crash_child: {}\n", e.what());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::filesystem::path doc = argv[1];
  long seq = std::atol(argv[2]);
  for (;; ++seq) {
    auto current = commands::load_doc(doc);
    if (!current) failed(current.error());
    auto written = commands::write_doc(doc, test::doc_crash_text(seq), current->hash, seq % 2 == 0);
    if (!written) failed(written.error());
    if (!written->written) std::_Exit(4);
    acknowledge(seq);
  }
}
