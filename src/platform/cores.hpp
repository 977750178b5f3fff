// How many cores this process may run on: its affinity set (taskset, cgroup cpusets), which
// can be fewer than the machine has.
#pragma once

namespace morvane {

// At least 1.
unsigned UsableCores();

}  // namespace morvane
