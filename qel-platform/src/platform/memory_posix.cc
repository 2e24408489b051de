#include <malloc.h>
#include <sys/mman.h>

#include <new>
#include <utility>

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

Pages::Pages(std::size_t bytes, Backing backing) : size_(bytes) {
  if (bytes == 0) return;
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(at);
  if (backing == Backing::Filled) fill();
}

void Pages::fill() {
#if defined(MADV_POPULATE_WRITE)
  // Only a hint: where it fails each page faults in at its first touch.
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_POPULATE_WRITE);
#endif
}

void Pages::discard() {
  if (data_ != nullptr) (void)::madvise(data_, size_, MADV_DONTNEED);
}

Pages::~Pages() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Pages::Pages(Pages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Pages& Pages::operator=(Pages&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace qel::platform
