#include "daemon/parse_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "proto/testing/eventually.h"

namespace qel {
namespace {

constexpr std::size_t kSmall = ParseBudget::kSmallFrame;
constexpr std::size_t kLane = 4 * kSmall;  // the large lane in these tests

// A parse that asks for `bytes` on a thread of its own and holds its lease
// until told to let go. Tests start them through Parses.
class Parse {
 public:
  Parse(ParseBudget& budget, std::size_t bytes)
      : thread_([this, &budget, bytes] {
          {
            auto lease = budget.acquire(bytes);
            admitted_ = true;
            release_.wait();
          }
          ended_ = true;
        }) {}
  ~Parse() { finish(); }
  bool admitted() const { return admitted_; }
  bool ended() const { return ended_; }
  // False when the parse is still not admitted after the tests' bound.
  [[nodiscard]] bool wait_admitted() const { return testing::eventually([this] { return admitted(); }); }
  void release() {
    if (!released_) {
      released_ = true;
      release_.count_down();
    }
  }
  void finish() {
    release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> admitted_{false};
  std::atomic<bool> ended_{false};
  std::latch release_{1};
  bool released_ = false;
  std::thread thread_;
};

// The parses of one test. However the test ends (an assertion may stop it
// with parses still queued behind others), every parse is let go before any
// is joined, and a parse that does not end within the tests' bound aborts
// the run rather than hang it.
class Parses {
 public:
  explicit Parses(ParseBudget& budget) : budget_(budget) {}
  ~Parses() {
    for (auto& p : all_) p->release();
    const bool ended = testing::eventually([this] {
      return std::ranges::all_of(all_, [](const auto& p) { return p->ended(); });
    });
    if (!ended) {
      std::fprintf(stderr, "a parse never ended once every parse was let go\n");
      std::abort();
    }
  }
  Parses(const Parses&) = delete;
  Parses& operator=(const Parses&) = delete;

  Parse& start(std::size_t bytes) { return *all_.emplace_back(std::make_unique<Parse>(budget_, bytes)); }

 private:
  ParseBudget& budget_;
  std::vector<std::unique_ptr<Parse>> all_;
};

// Until `n` parses wait in the lane (they are then blocked, not running);
// false when they are not there within the tests' bound.
[[nodiscard]] bool until_waiting(const ParseBudget& budget, std::size_t n, bool large = true) {
  return testing::eventually(
      [&] { return (large ? budget.waiting_large() : budget.waiting_small()) == n; });
}

TEST(ParseBudget, ParsesThatFitRunTogether) {
  ParseBudget budget(kLane, kLane);
  Parses parses(budget);
  auto& a = parses.start(kLane / 2);
  auto& b = parses.start(kLane / 2);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  auto& c = parses.start(kSmall);  // small lane: unaffected
  ASSERT_TRUE(c.wait_admitted());
}

TEST(ParseBudget, LargeParseWaitsForRoom) {
  ParseBudget budget(kLane, kLane);
  Parses parses(budget);
  auto& a = parses.start(kLane / 2 + 1);
  ASSERT_TRUE(a.wait_admitted());
  auto& b = parses.start(kLane / 2 + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(b.admitted());
  a.finish();
  ASSERT_TRUE(b.wait_admitted());
}

// A large parse at the head of the lane is not overtaken by later ones that
// would fit, so it cannot be starved by a stream of them.
TEST(ParseBudget, FirstComeFirstServedWithinALane) {
  ParseBudget budget(kLane, kLane);
  Parses parses(budget);
  auto& holder = parses.start(kLane / 2);
  ASSERT_TRUE(holder.wait_admitted());
  auto& whole = parses.start(kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  auto& later = parses.start(kSmall + 1);  // would fit beside the holder
  ASSERT_TRUE(until_waiting(budget, 2));
  EXPECT_FALSE(whole.admitted());
  EXPECT_FALSE(later.admitted());
  holder.finish();
  ASSERT_TRUE(whole.wait_admitted());
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(later.admitted());
  whole.finish();
  ASSERT_TRUE(later.wait_admitted());
}

// Small frames have their own lane: a full large lane with parses queued
// behind it never holds them up.
TEST(ParseBudget, SmallFramesAreNeverHeldByLargeOnes) {
  ParseBudget budget(kLane, kLane);
  Parses parses(budget);
  auto& full = parses.start(kLane);
  ASSERT_TRUE(full.wait_admitted());
  auto& queued = parses.start(kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto& small = parses.start(kSmall);
    auto& tiny = parses.start(10);
    ASSERT_TRUE(small.wait_admitted());
    ASSERT_TRUE(tiny.wait_admitted());
    small.finish();
    tiny.finish();
  }
  EXPECT_FALSE(queued.admitted());
  full.finish();
  ASSERT_TRUE(queued.wait_admitted());
}

// A body longer than the whole lane is parsed, alone.
TEST(ParseBudget, OversizeParseRunsAlone) {
  ParseBudget budget(kLane, kLane);
  Parses parses(budget);
  auto& small_large = parses.start(kSmall + 1);
  ASSERT_TRUE(small_large.wait_admitted());
  auto& huge = parses.start(3 * kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(huge.admitted());
  small_large.finish();
  ASSERT_TRUE(huge.wait_admitted());
  auto& next = parses.start(kSmall + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(next.admitted());
  huge.finish();
  ASSERT_TRUE(next.wait_admitted());
}

TEST(ParseBudget, SmallLaneIsBoundedToo) {
  ParseBudget budget(2 * kSmall, kLane);
  Parses parses(budget);
  auto& a = parses.start(kSmall);
  auto& b = parses.start(kSmall);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  auto& c = parses.start(1);
  ASSERT_TRUE(until_waiting(budget, 1, false));
  EXPECT_FALSE(c.admitted());
  a.finish();
  ASSERT_TRUE(c.wait_admitted());
}

TEST(ParseBudget, MovedLeaseGivesBackOnce) {
  ParseBudget budget(kLane, kLane);
  {
    auto lease = budget.acquire(kLane);
    ParseBudget::Lease moved = std::move(lease);
    lease.reset();  // already empty: gives nothing back
    ParseBudget::Lease other;
    other = std::move(moved);
  }
  // Everything was given back exactly once: two halves fit, a third waits.
  Parses parses(budget);
  auto& a = parses.start(kLane / 2);
  auto& b = parses.start(kLane / 2);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  auto& c = parses.start(kSmall + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(c.admitted());
  a.finish();
  ASSERT_TRUE(c.wait_admitted());
}

// The broker hands warm memory back when a parse had to queue: a lease says
// whether it did, in either lane, and keeps saying so when moved.
TEST(ParseBudget, ALeaseSaysWhetherItsParseQueued) {
  ParseBudget budget(kSmall, kLane);  // each lane holds one of these at a time
  for (std::size_t bytes : {kSmall, kLane}) {
    SCOPED_TRACE(bytes);
    const bool large = bytes > kSmall;
    auto first = budget.acquire(bytes);
    EXPECT_FALSE(first.waited());
    std::atomic<bool> waited{false};
    std::thread second([&] {
      ParseBudget::Lease moved = budget.acquire(bytes);
      waited = moved.waited();
    });
    ASSERT_TRUE(until_waiting(budget, 1, large));
    first.reset();
    second.join();
    EXPECT_TRUE(waited);
  }
}

}  // namespace
}  // namespace qel
