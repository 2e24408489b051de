// Handing memory back to the operating system. Owns: the allocator's side of
// it; callers choose when (after a large, short-lived burst of allocations).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qel::platform {

// Fixes how the allocator keeps large freed blocks: the largest (a maximum
// frame's) are mapped on their own and given back at once; smaller ones stay
// in the thread's heap, up to a bound at its end, for the next large request
// of that thread, while a QuietRelease's run of notes lasts. Left to itself, glibc
// learns from each large block freed to keep blocks that large in every
// thread's heap, which no trim returns, so that a burst of large parses on
// many connections would stay resident. Process-wide; the broker sets it
// when it is built.
void return_large_blocks();

// Returns the allocator's free memory to the system where it can: freed
// blocks otherwise stay resident in each thread's heap for reuse.
void release_free_memory();

// Hands the whole pages inside [data, data + bytes) back to the system at
// once; they read as zero afterwards. Costs the range's own size and takes
// no allocator lock, where a trim walks (and locks) whole heaps.
void discard_pages_within(void* data, std::size_t bytes);

// release_free_memory() once the owner has gone `quiet` without a note: a
// run of large requests reuses the memory the previous one freed, warm,
// instead of faulting fresh pages in for each, and it all goes back once
// the run is over (the heaps of the threads that noted included). Heaps
// keep memory warm only from a note until the next release. One
// thread, started at the first note, ended with the object; where none can
// be started each note releases at once.
//
// Leans on glibc beyond what it documents: that M_TOP_PAD, read at every
// trim, is what a thread's heap keeps at its end; that freeing a block of
// 64 KiB or more trims the end of that thread's heap down to the pad once
// it is past M_TRIM_THRESHOLD (hence a block of each noting thread's heap,
// freed at the release), while malloc_trim trims only the main heap's end
// and, in thread heaps, the free blocks inside. Checked on Debian's glibc
// 2.36 (2.36-9+deb12u14), where memory_test.cc measures the resident memory
// a release hands back. Without glibc it only counts releases.
class QuietRelease {
 public:
  explicit QuietRelease(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  ~QuietRelease();
  QuietRelease(const QuietRelease&) = delete;
  QuietRelease& operator=(const QuietRelease&) = delete;

  // Large work is under way, or has just let its memory go.
  void note();
  // Hands back what the noting threads keep warm now, without waiting for
  // quiet, and keeps nothing warm until the quiet release: for when large
  // work queues behind other large work, and warm memory would only add to
  // the peak.
  void release_now();
  // Releases done so far (for tests).
  [[nodiscard]] std::size_t releases() const;

 private:
  void run();
  // Releases the marked heaps, and ends the warm run; `lock` holds mu_.
  void release(std::unique_lock<std::mutex>& lock);
  std::vector<void*> take_marks();

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stop_ = false;
  bool warm_ = false;  // heaps keep freed memory at their ends for the next request
  std::size_t releases_ = 0;
  // One small block of each noting thread's heap since the last release.
  std::vector<std::pair<std::thread::id, void*>> marks_;
  std::thread thread_;
};

// Faults in at once every page of a large buffer about to be written whole
// (its 2 MiB-aligned part on large pages where the system offers them); the
// bytes are left as they are. One call that fills the range costs less
// than a fault at each page's first touch, which under a virtual machine
// can cost more than the copy into that page (frame_bench big shows a new
// connection's first frame beside the next ones). Does nothing below
// kFaultInFrom bytes; only a hint: where it fails, pages fault in as they
// are touched.
inline constexpr std::size_t kFaultInFrom = 2 * 1024 * 1024;  // bytes
void fault_in(void* data, std::size_t bytes);

// Zeroed memory mapped on its own, outside every allocator heap: long-lived
// buffers placed here pin no freed heap memory beside them, and go back to
// the system the moment they are dropped. A page counts as resident only
// once it is touched. Throws std::bad_alloc when the system has none.
class Pages {
 public:
  enum class Backing {
    Lazy,    // each page faulted in at its first touch
    // As Lazy, and never on large pages: a mapping whose owner counts the
    // pages it writes holds just those, also where the system hands large
    // pages to every mapping that can take one (transparent huge pages
    // "always"), which would fault a whole 2 MiB in at the first byte.
    LazySmall,
    Filled,  // every page faulted in at once: one system call, not a fault per page
    // Filled, on large pages where the system has them (the size a multiple
    // of kLargePageBytes, the mapping aligned to one): under a virtual
    // machine the first touch of each small page costs far more than
    // copying into it.
    Large,
  };
  static constexpr std::size_t kLargePageBytes = 2 * 1024 * 1024;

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
  // zero, and the next touch faults them in again. On a large page, handing
  // back part of it splits it into small ones for good.
  void discard();
  void discard(std::size_t from, std::size_t bytes);
  // Faults every page in at once, as Backing::Filled does.
  void fill();
  void fill(std::size_t from, std::size_t bytes);
  // Bytes of these pages in memory now.
  [[nodiscard]] std::size_t resident_bytes() const;
  // Whether the mapping declines large pages whatever the system's default
  // (read from the process's memory map; tests).
  [[nodiscard]] bool declines_large_pages() const;

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qel::platform
