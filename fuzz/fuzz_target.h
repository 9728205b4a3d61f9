#pragma once
// One fuzz target a driver file. A driver states what must hold for every input besides the
// absence of memory errors (what reads writes back and reads equal, an accepted Host names a
// loopback host, …) and checks it with FUZZ_CHECK, which ends the process on a violation so that
// libFuzzer keeps the input.
//
// Built two ways: with clang's libFuzzer (scripts/fuzz), each driver its own program; and into
// one replay program of the normal build (quorvel-fuzz-replay <target> <inputs…>), which runs a
// target over every file of its corpus so that the tests catch a regression.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvel::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);
// Adds a target to the replay program's table; true, for a static initialiser.
bool register_target(const char* name, TargetFn fn);

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorvel::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::quorvel::fuzz::violated(#condition, __FILE__, __LINE__))

#ifdef QUORVEL_LIBFUZZER
#define QUORVEL_FUZZ_ENTRY(name)                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fuzz_one_##name(data, size);                                            \
  }
#else
#define QUORVEL_FUZZ_ENTRY(name) \
  [[maybe_unused]] static const bool registered_##name = ::quorvel::fuzz::register_target(#name, fuzz_one_##name);
#endif

// Defines the target `name`; the body sees `data` and `size` and returns 0.
#define QUORVEL_FUZZ_TARGET(name)                                            \
  static int fuzz_one_##name(const std::uint8_t* data, std::size_t size); \
  QUORVEL_FUZZ_ENTRY(name)                                                 \
  static int fuzz_one_##name(const std::uint8_t* data, std::size_t size)
