#pragma once
// The texts the document crash test's child writes: long enough that a kill lands inside a write,
// each telling its sequence number on every line, so that no line of one version stands in another
// (a line a write leaves alone keeps its line end).

#include <string>

#include <fmt/format.h>

namespace quorvel::test {

inline std::string doc_crash_text(long seq) {
  std::string text = fmt::format("# Version {}\n", seq);
  for (int i = 0; i < 2000; ++i) text += fmt::format("Line {} of version {}.\n", i, seq);
  return text;
}

}  // namespace quorvel::test
