#include "daemon/parse_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "proto/testing/eventually.h"

namespace qel {
namespace {

constexpr std::size_t kSmall = ParseBudget::kSmallFrame;
constexpr std::size_t kLane = 4 * kSmall;  // the large lane in these tests

// A parse that asks for `bytes` on a thread of its own and holds its lease
// until told to let go.
class Parse {
 public:
  Parse(ParseBudget& budget, std::size_t bytes)
      : thread_([this, &budget, bytes] {
          auto lease = budget.acquire(bytes);
          admitted_ = true;
          release_.wait();
        }) {}
  ~Parse() { finish(); }
  bool admitted() const { return admitted_; }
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
  std::latch release_{1};
  bool released_ = false;
  std::thread thread_;
};

// Until `n` parses wait in the lane (they are then blocked, not running);
// false when they are not there within the tests' bound.
[[nodiscard]] bool until_waiting(const ParseBudget& budget, std::size_t n, bool large = true) {
  return testing::eventually(
      [&] { return (large ? budget.waiting_large() : budget.waiting_small()) == n; });
}

TEST(ParseBudget, ParsesThatFitRunTogether) {
  ParseBudget budget(kLane, kLane);
  Parse a(budget, kLane / 2), b(budget, kLane / 2);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  Parse c(budget, kSmall);  // small lane: unaffected
  ASSERT_TRUE(c.wait_admitted());
}

TEST(ParseBudget, LargeParseWaitsForRoom) {
  ParseBudget budget(kLane, kLane);
  Parse a(budget, kLane / 2 + 1);
  ASSERT_TRUE(a.wait_admitted());
  auto b = std::make_unique<Parse>(budget, kLane / 2 + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(b->admitted());
  a.finish();
  ASSERT_TRUE(b->wait_admitted());
}

// A large parse at the head of the lane is not overtaken by later ones that
// would fit, so it cannot be starved by a stream of them.
TEST(ParseBudget, FirstComeFirstServedWithinALane) {
  ParseBudget budget(kLane, kLane);
  auto holder = std::make_unique<Parse>(budget, kLane / 2);
  ASSERT_TRUE(holder->wait_admitted());
  auto whole = std::make_unique<Parse>(budget, kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  auto later = std::make_unique<Parse>(budget, kSmall + 1);  // would fit beside the holder
  ASSERT_TRUE(until_waiting(budget, 2));
  EXPECT_FALSE(whole->admitted());
  EXPECT_FALSE(later->admitted());
  holder->finish();
  ASSERT_TRUE(whole->wait_admitted());
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(later->admitted());
  whole->finish();
  ASSERT_TRUE(later->wait_admitted());
}

// Small frames have their own lane: a full large lane with parses queued
// behind it never holds them up.
TEST(ParseBudget, SmallFramesAreNeverHeldByLargeOnes) {
  ParseBudget budget(kLane, kLane);
  Parse full(budget, kLane);
  ASSERT_TRUE(full.wait_admitted());
  Parse queued(budget, kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  for (int i = 0; i < 8; ++i) {
    auto lease = budget.acquire(kSmall);  // returns: not blocked
    auto tiny = budget.acquire(10);
  }
  EXPECT_FALSE(queued.admitted());
  full.finish();
  ASSERT_TRUE(queued.wait_admitted());
}

// A body longer than the whole lane is parsed, alone.
TEST(ParseBudget, OversizeParseRunsAlone) {
  ParseBudget budget(kLane, kLane);
  auto small_large = std::make_unique<Parse>(budget, kSmall + 1);
  ASSERT_TRUE(small_large->wait_admitted());
  auto huge = std::make_unique<Parse>(budget, 3 * kLane);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(huge->admitted());
  small_large->finish();
  ASSERT_TRUE(huge->wait_admitted());
  auto next = std::make_unique<Parse>(budget, kSmall + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(next->admitted());
  huge->finish();
  ASSERT_TRUE(next->wait_admitted());
}

TEST(ParseBudget, SmallLaneIsBoundedToo) {
  ParseBudget budget(2 * kSmall, kLane);
  Parse a(budget, kSmall), b(budget, kSmall);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  auto c = std::make_unique<Parse>(budget, 1);
  ASSERT_TRUE(until_waiting(budget, 1, false));
  EXPECT_FALSE(c->admitted());
  a.finish();
  ASSERT_TRUE(c->wait_admitted());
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
  Parse a(budget, kLane / 2), b(budget, kLane / 2);
  ASSERT_TRUE(a.wait_admitted());
  ASSERT_TRUE(b.wait_admitted());
  auto c = std::make_unique<Parse>(budget, kSmall + 1);
  ASSERT_TRUE(until_waiting(budget, 1));
  EXPECT_FALSE(c->admitted());
  a.finish();
  ASSERT_TRUE(c->wait_admitted());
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
