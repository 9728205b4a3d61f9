#pragma once
// Confines a test's whisper.cpp decoding to one processor.

#include <sched.h>

namespace quorvel::test {

// whisper.cpp's CPU workers meet at a barrier after every step of a graph; on a loaded machine
// each descheduled worker holds the others for a time slice. The engine takes no more threads than
// the processors it may use: confined to one, it decodes alone and its time grows only linearly
// with the load. Holds
// for the calling thread and for the threads and processes it starts afterwards.
inline bool run_on_one_processor() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace quorvel::test
