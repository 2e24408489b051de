#include "platform/memory.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

bool all_zero(const Pages& p) {
  return std::all_of(p.data(), p.data() + p.size(), [](std::byte b) { return b == std::byte{0}; });
}

// Pages read as zero however they are faulted in; discarded ones read as
// zero again, stay mapped and take writes; fill keeps what is written.
TEST(PagesTest, ZeroedDiscardedAndFilled) {
  for (auto backing : {Pages::Backing::Lazy, Pages::Backing::LazySmall, Pages::Backing::Filled}) {
    SCOPED_TRACE(static_cast<int>(backing));
    Pages p(256 * 1024, backing);
    ASSERT_NE(p.data(), nullptr);
    EXPECT_TRUE(all_zero(p));
    std::fill(p.data(), p.data() + p.size(), std::byte{0x5a});
    p.fill();
    EXPECT_EQ(p.data()[p.size() - 1], std::byte{0x5a});
    std::byte* at = p.data();
    p.discard();
    EXPECT_EQ(p.data(), at);
    EXPECT_TRUE(all_zero(p));
    p.data()[0] = std::byte{1};
    EXPECT_EQ(p.data()[0], std::byte{1});
  }
  Pages none;
  none.discard();
  none.fill();
  EXPECT_EQ(none.data(), nullptr);
}

// Small-pages-only memory declines large pages whatever the system's
// default, so a byte written costs a small page, as its owner counts it;
// other mappings are left to the system.
TEST(PagesTest, SmallPagesOnlyDeclinesLargePages) {
  Pages small(2 * Pages::kLargePageBytes, Pages::Backing::LazySmall);
  EXPECT_TRUE(small.declines_large_pages());
  small.data()[Pages::kLargePageBytes] = std::byte{1};
  EXPECT_EQ(small.resident_bytes(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  Pages lazy(2 * Pages::kLargePageBytes);
  EXPECT_FALSE(lazy.declines_large_pages());
  EXPECT_FALSE(Pages().declines_large_pages());
}

// Large-page memory is aligned, reads as zero and keeps what is written; a
// range handed back reads as zero again while the rest keeps its bytes, and
// fills again. A size that is not whole large pages still works.
TEST(PagesTest, LargeBackingAndRanges) {
  Pages p(2 * Pages::kLargePageBytes, Pages::Backing::Large);
  ASSERT_NE(p.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.data()) % Pages::kLargePageBytes, 0u);
  EXPECT_TRUE(all_zero(p));
  std::fill(p.data(), p.data() + p.size(), std::byte{0x5a});
  const std::size_t from = 256 * 1024, bytes = 256 * 1024;
  p.discard(from, bytes);
  EXPECT_TRUE(std::all_of(p.data() + from, p.data() + from + bytes, [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_EQ(p.data()[from - 1], std::byte{0x5a});
  EXPECT_EQ(p.data()[from + bytes], std::byte{0x5a});
  p.fill(from, bytes);
  p.data()[from] = std::byte{1};
  EXPECT_EQ(p.data()[from], std::byte{1});
  EXPECT_EQ(p.data()[p.size() - 1], std::byte{0x5a});
  EXPECT_EQ(p.resident_bytes(), p.size());
  Pages lazy(1024 * 1024);
  EXPECT_EQ(lazy.resident_bytes(), 0u);
  lazy.data()[0] = std::byte{1};
  EXPECT_GT(lazy.resident_bytes(), 0u);
  EXPECT_LT(lazy.resident_bytes(), lazy.size() / 4);
  lazy.fill();
  EXPECT_EQ(lazy.resident_bytes(), lazy.size());
  lazy.discard();
  EXPECT_EQ(lazy.resident_bytes(), 0u);
  Pages odd(Pages::kLargePageBytes + 4096, Pages::Backing::Large);
  EXPECT_TRUE(all_zero(odd));
}

// A large buffer is faulted in whole, ragged ends and all, with its bytes
// as they were, and again without harm; a buffer below the threshold is
// left alone.
TEST(FaultInTest, LargeBuffersComeInWholeAndKeepTheirBytes) {
  Pages big(3 * kFaultInFrom + 8192);
  std::byte* const data = big.data() + 4096 + 100;  // neither page- nor large-page-aligned
  const std::size_t bytes = 2 * kFaultInFrom + 12345;
  data[0] = std::byte{7};
  data[bytes - 1] = std::byte{9};
  const std::size_t before = big.resident_bytes();
  fault_in(data, bytes);
  EXPECT_GE(big.resident_bytes(), before + bytes - 2 * 4096);
  EXPECT_EQ(data[0], std::byte{7});
  EXPECT_EQ(data[bytes - 1], std::byte{9});
  EXPECT_TRUE(std::all_of(data + 1, data + bytes - 1, [](std::byte b) { return b == std::byte{0}; }));
  data[bytes / 2] = std::byte{1};
  fault_in(data, bytes);  // all in already: left as it is
  EXPECT_EQ(data[bytes / 2], std::byte{1});
  EXPECT_EQ(data[0], std::byte{7});

  Pages small(kFaultInFrom);
  fault_in(small.data(), kFaultInFrom - 1);
  EXPECT_EQ(small.resident_bytes(), 0u);
  fault_in(nullptr, kFaultInFrom);
}

// Notes that keep coming hold the release back; once they stop it comes
// once, and the next note starts the wait again.
TEST(QuietReleaseTest, ReleasesOnceQuietAfterTheLastNote) {
  using namespace std::chrono_literals;
  QuietRelease quiet(400ms);
  EXPECT_EQ(quiet.releases(), 0u);
  const auto until = [&](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (quiet.releases() < n && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    return quiet.releases();
  };
  std::chrono::steady_clock::time_point last_from;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    last_from = std::chrono::steady_clock::now();
    quiet.note();
  }
  EXPECT_EQ(until(1), 1u);
  // Never before the quiet time has passed since the last note.
  EXPECT_GE(std::chrono::steady_clock::now() - last_from, 400ms);
  std::thread other([&] { quiet.note(); });  // a mark of another thread's heap
  other.join();
  quiet.note();
  EXPECT_EQ(until(2), 2u);
  EXPECT_EQ(quiet.releases(), 2u);
}

// Asked to, it releases at once what was noted, without waiting for quiet;
// with nothing noted there is nothing to do.
TEST(QuietReleaseTest, ReleasesNowWhatWasNoted) {
  using namespace std::chrono_literals;
  QuietRelease quiet(1h);
  quiet.release_now();
  EXPECT_EQ(quiet.releases(), 0u);
  quiet.note();
  quiet.release_now();
  EXPECT_EQ(quiet.releases(), 1u);
  quiet.release_now();
  EXPECT_EQ(quiet.releases(), 1u);
}

// The release hands back the memory itself, not only a count: a thread
// that noted, then allocated and freed a run of blocks in its own heap,
// keeps much of it resident and warm at the heap's end, which malloc_trim
// alone leaves there; a release from another thread brings the process
// back near where it was before the run.
TEST(QuietReleaseTest, HandsBackWhatANotingThreadKeptWarm) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "what stays in a thread's heap is glibc's";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#else
  using namespace std::chrono_literals;
  // Resident bytes of the whole process.
  const auto resident_bytes = [] {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
  };
  return_large_blocks();  // as the broker is built
  QuietRelease quiet(1h);
  // Below every mmap threshold: the blocks live in the thread's own heap.
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::int64_t kRun = 40 * 1024 * 1024;  // bytes
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::int64_t before = 0, peak = 0, warm = 0;
  std::thread worker([&] {
    quiet.note();
    std::vector<void*> blocks;
    blocks.reserve(kRun / kBlock);
    before = resident_bytes();
    for (std::int64_t n = 0; n < kRun; n += kBlock) {
      auto* b = static_cast<volatile unsigned char*>(std::malloc(kBlock));
      ASSERT_NE(b, nullptr);
      for (std::size_t i = 0; i < kBlock; i += page) b[i] = 1;
      blocks.push_back(const_cast<unsigned char*>(b));
    }
    peak = resident_bytes();
    for (void* b : blocks) std::free(b);
    warm = resident_bytes();
  });
  worker.join();
  quiet.release_now();
  const std::int64_t after = resident_bytes();
  const auto mib = [](std::int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
  SCOPED_TRACE("before " + mib(before) + ", peak " + mib(peak) + ", warm " + mib(warm) + ", after " + mib(after));
  ASSERT_GT(peak - before, kRun * 3 / 4);  // the run was resident
  EXPECT_GT(warm - before, kRun / 4);      // and much of it stayed after its frees
  EXPECT_LT(after - before, kRun / 8);     // until the release
  EXPECT_EQ(quiet.releases(), 1u);
#endif
}

// Only the whole pages inside the range go back (reading as zero); the
// partial pages at its ends keep their bytes.
TEST(DiscardPagesWithinTest, HandsBackTheWholePagesInsideTheRangeOnly) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t from, bytes;
    std::size_t first_gone, pages_gone;  // in pages
  };
  const Case cases[] = {
      {"aligned, two pages", page, 2 * page, 1, 2},
      {"unaligned ends", 100, 3 * page, 1, 2},
      {"less than a page", page + 1, page - 2, 0, 0},
      {"one page between two partial ones", page - 1, page + 2, 1, 1},
      {"empty", page, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pages p(4 * page, Pages::Backing::Filled);
    std::fill(p.data(), p.data() + p.size(), std::byte{0xab});
    discard_pages_within(p.data() + tc.from, tc.bytes);
    EXPECT_EQ(p.resident_bytes(), (4 - tc.pages_gone) * page);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const bool gone = i / page >= tc.first_gone && i / page < tc.first_gone + tc.pages_gone;
      ASSERT_EQ(p.data()[i], gone ? std::byte{0} : std::byte{0xab}) << i;
    }
  }
}

}  // namespace
}  // namespace qel::platform
