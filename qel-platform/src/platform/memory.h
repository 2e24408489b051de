// Handing memory back to the operating system. Owns: the allocator's side of
// it; callers choose when (after a large, short-lived burst of allocations).
#pragma once

#include <cstddef>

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

// Zeroed memory mapped on its own, outside every allocator heap: long-lived
// buffers placed here pin no freed heap memory beside them, and go back to
// the system the moment they are dropped. A page counts as resident only
// once it is touched. Throws std::bad_alloc when the system has none.
class Pages {
 public:
  enum class Backing {
    Lazy,    // each page faulted in at its first touch
    Filled,  // every page faulted in at once: one system call, not a fault per page
  };

  Pages() = default;
  explicit Pages(std::size_t bytes, Backing backing = Backing::Lazy);
  ~Pages();
  Pages(Pages&& other) noexcept;
  Pages& operator=(Pages&& other) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Hands the pages back to the system but keeps them mapped: they read as
  // zero, and the next touch faults them in again.
  void discard();
  // Faults every page in at once, as Backing::Filled does.
  void fill();

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qel::platform
