#include <malloc.h>

#include "platform/memory.h"

namespace qel::platform {

namespace {

// Blocks this large are mapped on their own and unmapped when freed.
constexpr int kMapFrom = 256 * 1024;  // bytes
// A thread heap keeps at most this much free space at its end.
constexpr int kKeepAtMost = 1024 * 1024;  // bytes

}  // namespace

void return_large_blocks() {
#if defined(__GLIBC__)
  // Setting either fixes both: the sliding thresholds are what kept memory.
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeepAtMost);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace qel::platform
