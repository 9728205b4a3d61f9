// build/quorvel-tiny-model <file>: writes a whisper model of the real tiny layout with random
// weights, for tests that run the whole program with a speech model but have no real weights.
#include <cstdio>

#include "support/ggml_tiny_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel-tiny-model <file>\n");
    return 2;
  }
  if (!quorvel::test::write_random_ggml_model(argv[1], quorvel::test::tiny_dims())) {
    std::fprintf(stderr, "quorvel-tiny-model: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
