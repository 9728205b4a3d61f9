#pragma once
// How many processors this process may run on.

#include <thread>

#include <sched.h>

namespace quorvel {

// The processors of this process's affinity mask (a container or taskset can give it fewer than
// the machine has); compute threads beyond that only wait on each other.
inline int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace quorvel
