/*
 * Counts the CPUs in the affinity mask, else the hardware's.
 */
#include "platform/cores.hpp"

#include <sched.h>

#include <thread>

namespace morvane {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // The library returns 0 for unknown.
  return n ? n : 1;
}

}  // namespace morvane
