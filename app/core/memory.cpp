#include "core/memory.h"

#include <malloc.h>

namespace quelto::core {

void giveFreeMemoryBack()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void mapLargeBlocksApart()
{
#ifdef __GLIBC__
    // glibc's own starting value, fixed: setting it turns off the dynamic threshold.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

} // namespace quelto::core
