// Handing memory back to the operating system. Owns: the allocator's side of
// it; callers choose when (after a large, short-lived burst of allocations).
#pragma once

namespace qel::platform {

// Makes the allocator give large freed blocks back at once rather than keep
// them for reuse. Left to itself, glibc learns from each large block freed to
// keep blocks that large in every thread's heap, which no trim returns: a
// burst of large parses on many connections stayed resident. Process-wide;
// the broker sets it when it is built.
void return_large_blocks();

// Returns the allocator's free memory to the system where it can: freed
// blocks otherwise stay resident in each thread's heap for reuse.
void release_free_memory();

}  // namespace qel::platform
