// build/quorvel-tiny-model [--micro] <file>: writes a whisper model with random weights, for tests
// that run the whole program with a speech model but have no real weights: the real tiny layout,
// or with --micro the smallest one whisper.cpp runs, which keeps up with live speech where random
// tiny weights decode for a minute a segment.
#include <cstdio>
#include <string_view>

#include "support/ggml_tiny_writer.h"

int main(int argc, char** argv) {
  const bool micro = argc == 3 && std::string_view(argv[1]) == "--micro";
  if (argc != 2 && !micro) {
    std::fprintf(stderr, "usage: quorvel-tiny-model [--micro] <file>\n");
    return 2;
  }
  const char* file = argv[argc - 1];
  const bool written = micro ? quorvel::test::write_ggml_model(file, quorvel::test::micro_model())
                             : quorvel::test::write_random_ggml_model(file, quorvel::test::tiny_dims());
  if (!written) {
    std::fprintf(stderr, "quorvel-tiny-model: could not write %s\n", file);
    return 1;
  }
  return 0;
}
