#include "daemon/parse_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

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
          admitted_latch_.count_down();
          release_.wait();
        }) {}
  ~Parse() { finish(); }
  bool admitted() const { return admitted_; }
  void wait_admitted() { admitted_latch_.wait(); }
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
  std::latch admitted_latch_{1};
  std::latch release_{1};
  bool released_ = false;
  std::thread thread_;
};

// Until `n` parses wait in the lane (they are then blocked, not running).
void until_waiting(const ParseBudget& budget, std::size_t n, bool large = true) {
  while ((large ? budget.waiting_large() : budget.waiting_small()) != n) std::this_thread::yield();
}

TEST(ParseBudget, ParsesThatFitRunTogether) {
  ParseBudget budget(kLane, kLane);
  Parse a(budget, kLane / 2), b(budget, kLane / 2);
  a.wait_admitted();
  b.wait_admitted();
  Parse c(budget, kSmall);  // small lane: unaffected
  c.wait_admitted();
}

TEST(ParseBudget, LargeParseWaitsForRoom) {
  ParseBudget budget(kLane, kLane);
  Parse a(budget, kLane / 2 + 1);
  a.wait_admitted();
  auto b = std::make_unique<Parse>(budget, kLane / 2 + 1);
  until_waiting(budget, 1);
  EXPECT_FALSE(b->admitted());
  a.finish();
  b->wait_admitted();
}

// A large parse at the head of the lane is not overtaken by later ones that
// would fit, so it cannot be starved by a stream of them.
TEST(ParseBudget, FirstComeFirstServedWithinALane) {
  ParseBudget budget(kLane, kLane);
  auto holder = std::make_unique<Parse>(budget, kLane / 2);
  holder->wait_admitted();
  auto whole = std::make_unique<Parse>(budget, kLane);
  until_waiting(budget, 1);
  auto later = std::make_unique<Parse>(budget, kSmall + 1);  // would fit beside the holder
  until_waiting(budget, 2);
  EXPECT_FALSE(whole->admitted());
  EXPECT_FALSE(later->admitted());
  holder->finish();
  whole->wait_admitted();
  until_waiting(budget, 1);
  EXPECT_FALSE(later->admitted());
  whole->finish();
  later->wait_admitted();
}

// Small frames have their own lane: a full large lane with parses queued
// behind it never holds them up.
TEST(ParseBudget, SmallFramesAreNeverHeldByLargeOnes) {
  ParseBudget budget(kLane, kLane);
  Parse full(budget, kLane);
  full.wait_admitted();
  Parse queued(budget, kLane);
  until_waiting(budget, 1);
  for (int i = 0; i < 8; ++i) {
    auto lease = budget.acquire(kSmall);  // returns: not blocked
    auto tiny = budget.acquire(10);
  }
  EXPECT_FALSE(queued.admitted());
  full.finish();
  queued.wait_admitted();
}

// A body longer than the whole lane is parsed, alone.
TEST(ParseBudget, OversizeParseRunsAlone) {
  ParseBudget budget(kLane, kLane);
  auto small_large = std::make_unique<Parse>(budget, kSmall + 1);
  small_large->wait_admitted();
  auto huge = std::make_unique<Parse>(budget, 3 * kLane);
  until_waiting(budget, 1);
  EXPECT_FALSE(huge->admitted());
  small_large->finish();
  huge->wait_admitted();
  auto next = std::make_unique<Parse>(budget, kSmall + 1);
  until_waiting(budget, 1);
  EXPECT_FALSE(next->admitted());
  huge->finish();
  next->wait_admitted();
}

TEST(ParseBudget, SmallLaneIsBoundedToo) {
  ParseBudget budget(2 * kSmall, kLane);
  Parse a(budget, kSmall), b(budget, kSmall);
  a.wait_admitted();
  b.wait_admitted();
  auto c = std::make_unique<Parse>(budget, 1);
  until_waiting(budget, 1, false);
  EXPECT_FALSE(c->admitted());
  a.finish();
  c->wait_admitted();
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
  a.wait_admitted();
  b.wait_admitted();
  auto c = std::make_unique<Parse>(budget, kSmall + 1);
  until_waiting(budget, 1);
  EXPECT_FALSE(c->admitted());
  a.finish();
  c->wait_admitted();
}

}  // namespace
}  // namespace qel
