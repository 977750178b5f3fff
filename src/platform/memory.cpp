#include "platform/memory.hpp"

#include <malloc.h>

namespace morvane {

void ReleaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace morvane
