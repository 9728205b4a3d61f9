#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  // Arguments are taken as the bytes the system passed, without any decoding.
  std::vector<std::string> args(argv, argv + argc);
  // Every mode has ended and joined its threads when it returns: the process can end the usual way.
  return quorvel::program_entry(args);
}
