// Process memory policy.
//
// A server that builds and drops large buffers on every request (a "hello"
// answer is about a megabyte, a history page a third of one) pays for each
// page the C allocator hands back to the system and later touches again;
// on a virtual machine such a first touch costs microseconds per page.
//
//   KeepFreedMemory();  // once, before serving
//
// A large request (an 8 MiB line or control-API reply) is the exception: what
// it used is handed back once it is done, or the heaps would hold it for good:
//
//   if (line.size() > kLargePayload) ReturnFreedMemory();
//
// Thread-safe; calling it again does nothing more.
#pragma once

#include <cstddef>
#include <string>

namespace dovrin {

// Payloads above this size (a request line, a control-API reply, an answer)
// are large: the memory they used is returned when they are done.
inline constexpr size_t kLargePayload = size_t{2} << 20;

// Makes the C allocator keep freed memory for reuse: blocks up to
// kLargePayload come from its heaps instead of fresh mappings, and a heap
// keeps up to as much of free space before returning any. Fixed from the
// start, these stop it from returning and refetching memory between ordinary
// requests; larger blocks (the buffers of a large payload) are mappings of
// their own, returned when freed, so that a heap is not left holding them:
// glibc's own adaptive policy would raise both limits to 32 and 64 MiB after
// the first large block, and a heap of a thread other than the first one
// keeps that much for good (malloc_trim does not shrink it).
// Returns false when the allocator refused a setting.
bool KeepFreedMemory();

// Returns the free memory of every heap to the system (malloc_trim). Costs a
// pass over the heaps: for after large payloads only.
void ReturnFreedMemory();

// Asks the system to back the whole huge pages (2 MiB) inside [data, data +
// size) with huge pages, where it offers them for advised memory (Linux's
// transparent huge pages). For a fresh large buffer about to be filled: a
// 16 MiB one then costs eight page faults rather than four thousand, which
// on a virtual machine is most of what filling it costs. Does nothing where
// the system has no such pages.
void AdviseHugePages(void* data, size_t size);

// s.reserve(n); fresh room for a large payload (above kLargePayload) is
// advised for huge pages first.
void ReserveRoom(std::string& s, size_t n);

}  // namespace dovrin
