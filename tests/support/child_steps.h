#pragma once
// The child's side of a crash test (killed_child.h): each step is acknowledged on standard output
// only once it has returned, unbuffered, so that what the parent reads is exactly what was done.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::test {

// Writes `line` (with its line feed) at once; a short write ends the child with status 3, as the
// parent could no longer tell what was acknowledged.
inline void acknowledge(std::string_view line) {
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

// Ends the child with status 2, saying why on standard error.
[[noreturn]] inline void fail(std::string_view why) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, why);
  std::_Exit(2);
}

}  // namespace quorvel::test
