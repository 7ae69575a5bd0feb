#include "support/memory.h"

#include <malloc.h>

namespace dovrin {

bool KeepFreedMemory() {
  static const bool applied = [] {
    bool mmap_ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargePayload)) == 1;
    bool trim_ok = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargePayload)) == 1;
    return mmap_ok && trim_ok;
  }();
  return applied;
}

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace dovrin
