#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace qel::platform {

namespace {

// Blocks this large are mapped on their own and unmapped when freed.
constexpr int kMapFrom = 16 * 1024 * 1024;  // bytes
// A thread heap keeps at most this much free space at its end beyond the
// pad below.
constexpr int kKeepAtMost = 1024 * 1024;  // bytes
// Free space a thread heap keeps at its end, faulted in and ready for the
// next large request, while large requests come one after another (from a
// QuietRelease note until its next release).
constexpr int kTopPad = 24 * 1024 * 1024;  // bytes
// Free space a thread heap keeps at its end otherwise (glibc's own
// default): with none, small requests would grow and shrink the heap, a
// system call each, at every turn.
constexpr int kColdPad = 128 * 1024;  // bytes
// A block of the noting thread's heap: freeing it makes the allocator look
// at that heap's end, which malloc_trim leaves alone in thread heaps.
constexpr std::size_t kMarkBytes = 128 * 1024;  // bytes

}  // namespace

void return_large_blocks() {
#if defined(__GLIBC__)
  // Setting any fixes the sliding thresholds, which are what kept memory.
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeepAtMost);
  ::mallopt(M_TOP_PAD, kColdPad);  // warm only once large requests come
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void discard_pages_within(void* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (data == nullptr || end <= begin) return;
  // Private anonymous memory reads as zero after this; nothing else changes.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

void set_pad(int bytes) {
#if defined(__GLIBC__)
  ::mallopt(M_TOP_PAD, bytes);
#else
  (void)bytes;
#endif
}

void keep_warm(bool warm) { set_pad(warm ? kTopPad : kColdPad); }

// Hands back the free space at the end of each marked thread heap, all of
// it, then everything else the allocator can; heaps keep nothing warm
// afterwards.
void release_marked(std::vector<void*>& marks) {
  set_pad(0);
  for (void* m : marks) std::free(m);
  release_free_memory();
  keep_warm(false);
  marks.clear();
}

}  // namespace

QuietRelease::~QuietRelease() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& [id, m] : marks_) std::free(m);
}

void QuietRelease::note() {
  const auto self = std::this_thread::get_id();
  void* mark = nullptr;
  {
    std::lock_guard lock(mu_);
    const bool marked = std::any_of(marks_.begin(), marks_.end(), [&](const auto& m) { return m.first == self; });
    if (!marked) mark = std::malloc(kMarkBytes);
  }
  std::unique_lock lock(mu_);
  if (mark != nullptr) marks_.emplace_back(self, mark);
  due_ = std::chrono::steady_clock::now() + quiet_;
  // The first large request of a run finds heaps cold; the next find the
  // memory it freed still faulted in.
  if (!warm_) {
    warm_ = true;
    keep_warm(true);
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      due_.reset();
      release(lock);
      return;
    }
  }
  changed_.notify_all();
}

void QuietRelease::release_now() {
  std::unique_lock lock(mu_);
  if (marks_.empty()) return;
  release(lock);
}

void QuietRelease::release(std::unique_lock<std::mutex>& lock) {
  ++releases_;
  warm_ = false;
  auto marks = take_marks();
  lock.unlock();
  release_marked(marks);
  lock.lock();
  if (warm_) keep_warm(true);  // noted meanwhile
}

std::vector<void*> QuietRelease::take_marks() {
  std::vector<void*> out;
  out.reserve(marks_.size());
  for (auto& [id, m] : marks_) out.push_back(m);
  marks_.clear();
  return out;
}

std::size_t QuietRelease::releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

void QuietRelease::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!due_) {
      changed_.wait(lock);
      continue;
    }
    // A later note moves the time on.
    const auto due = *due_;
    if (changed_.wait_until(lock, due) == std::cv_status::no_timeout) continue;
    if (!due_ || std::chrono::steady_clock::now() < *due_) continue;
    due_.reset();
    release(lock);
  }
}

namespace {

// `bytes` at an address aligned to `align` (a power of two, at least a
// page): a larger mapping, its ends cut off.
std::byte* map_aligned(std::size_t bytes, std::size_t align) {
  void* at = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t(align) - 1);
  if (aligned > start) ::munmap(at, aligned - start);
  const std::uintptr_t end = start + bytes + align;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

Pages::Pages(std::size_t bytes, Backing backing) : size_(bytes) {
  if (bytes == 0) return;
  if (backing == Backing::Large && bytes % kLargePageBytes == 0) {
    data_ = map_aligned(bytes, kLargePageBytes);
#if defined(MADV_HUGEPAGE)
    // Only a hint: without large pages the small ones are filled below.
    (void)::madvise(data_, size_, MADV_HUGEPAGE);
#endif
  } else {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(at);
  }
#if defined(MADV_NOHUGEPAGE)
  // Fails only where the system has no large pages to decline.
  if (backing == Backing::LazySmall) (void)::madvise(data_, size_, MADV_NOHUGEPAGE);
#endif
  if (backing != Backing::Lazy && backing != Backing::LazySmall) fill();
}

void Pages::fill() { fill(0, size_); }

void Pages::fill(std::size_t from, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  // Only a hint: where it fails each page faults in at its first touch.
  if (data_ != nullptr && bytes > 0) (void)::madvise(data_ + from, bytes, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

namespace {

// Every page of [from, to) is in: memory the heap had used before, which a
// fault-in would only walk again, page by page, for nothing.
bool resident(std::uintptr_t from, std::uintptr_t to, std::uintptr_t page) {
  std::array<unsigned char, 512> in;
  for (std::uintptr_t at = from; at < to;) {
    const std::uintptr_t n = std::min<std::uintptr_t>(in.size(), (to - at) / page);
    if (::mincore(reinterpret_cast<void*>(at), n * page, in.data()) != 0) return false;
    if (!std::all_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), [](unsigned char c) { return (c & 1) != 0; })) {
      return false;
    }
    at += n * page;
  }
  return true;
}

}  // namespace

void fault_in(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kFaultInFrom) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (at + page - 1) & ~(page - 1);
  const std::uintptr_t to = (at + bytes) & ~(page - 1);
  if (to <= from) return;
  if (resident(from, to, page)) return;
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  // Large pages only for these pages: the advice goes once they are in, so
  // that no background collapse later fills the rest of the heap around
  // them with large pages.
  const std::uintptr_t large = Pages::kLargePageBytes;
  const std::uintptr_t large_from = (at + large - 1) & ~(large - 1);
  const std::uintptr_t large_to = (at + bytes) & ~(large - 1);
  auto* range = reinterpret_cast<void*>(large_from);
  const bool advised = large_to > large_from && ::madvise(range, large_to - large_from, MADV_HUGEPAGE) == 0;
#endif
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
  if (advised) (void)::madvise(range, large_to - large_from, MADV_NOHUGEPAGE);
#endif
}

void Pages::discard() { discard(0, size_); }

void Pages::discard(std::size_t from, std::size_t bytes) {
  if (data_ != nullptr && bytes > 0) (void)::madvise(data_ + from, bytes, MADV_DONTNEED);
}

std::size_t Pages::resident_bytes() const {
  if (data_ == nullptr) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size_ + page - 1) / page);
  if (::mincore(data_, size_, in.data()) != 0) return 0;
  return page * static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

bool Pages::declines_large_pages() const {
  if (data_ == nullptr) return false;
  std::ifstream maps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(data_);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    // A mapping's first line: "start-end perms ..."; its flags come later.
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.find(" nh") != std::string::npos;
  }
  return false;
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
