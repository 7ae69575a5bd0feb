/*
 * Tunes how glibc's malloc keeps and returns memory, and asks for huge pages behind large buffers.
 */
#include "support/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace dovrin {

bool KeepFreedMemory() {
  static const bool applied = [] {
    // Two separate flags, so the second setting is tried even when the first is refused.
    bool mmap_ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargePayload)) == 1;
    bool trim_ok = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargePayload)) == 1;
    return mmap_ok && trim_ok;
  }();
  return applied;
}

void ReturnFreedMemory() { ::malloc_trim(0); }

void AdviseHugePages(void* data, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB: 4 MiB of data starting at 3 MiB gives 4 to 6
  // MiB, one whole huge page.
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (start + size) & ~(kHugePage - 1);
  // A refusal (no huge pages here) leaves ordinary pages: nothing to report.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void ReserveRoom(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  if (n > kLargePayload) AdviseHugePages(s.data(), s.capacity());
}

}  // namespace dovrin
