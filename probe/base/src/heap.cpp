#include "tolvaran/base/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvaran::heap {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Both are fixed: the library's own sliding limits would again hand back a day's rows once a
  // read grew past them.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_block_limit));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free_bytes));
#endif
}

}  // namespace tolvaran::heap
