#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  // Arguments are taken as the bytes the system passed, without any decoding.
  std::vector<std::string> args(argv, argv + argc);
  int status = quorvel::program_entry(args);
  // End at once: background threads are detached and nothing else needs cleaning up.
  std::fflush(stdout);
  std::_Exit(status);
}
