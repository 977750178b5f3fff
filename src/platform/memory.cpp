#include "platform/memory.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace morvane {

void ReleaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace morvane
