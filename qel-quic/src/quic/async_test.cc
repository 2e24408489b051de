/*
 * Drives the task layer through a real Runtime from the test thread. It checks values from
 * block_on, time-outs that abort hung tasks, a TaskSet giving the first result and aborting the
 * rest, failures surfacing as text, and AsyncMutex holders kept exclusive across suspension. Each
 * scenario runs inside one coroutine passed to block_on, because TaskSet and Notify must be used
 * from tasks on the runtime's executor.
 */
#include "quic/async.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::quic {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheValueFromAPlainThread) {
  Runtime rt;
  // The 42 travels through store_into and the promise in block_on_void; the void call checks the
  // path with no value.
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  rt.block_on([]() -> Task<void> { co_return; }());
}

TEST(Runtime, WithTimeoutGivesTheValueOrNothing) {
  Runtime rt;
  auto ex = rt.executor();
  auto fast = rt.block_on(with_timeout(5s, []() -> Task<int> { co_return 7; }()));
  EXPECT_EQ(fast, std::optional<int>(7));
  // The slow task waits on a notify nobody fires: only the time-out can end it,
  // and it must be aborted rather than left hanging.
  auto never = std::make_shared<Notify>(ex);
  auto slow = rt.block_on(with_timeout(20ms, [](std::shared_ptr<Notify> n) -> Task<int> {
    co_await n->wait();
    co_await n->wait();
    co_return 1;
  }(never)));
  EXPECT_EQ(slow, std::nullopt);
  // sleep_for(10s) is cut off at 10ms. false means the timer won and the sleep was aborted rather
  // than waited out.
  EXPECT_FALSE(rt.block_on(with_timeout(10ms, sleep_for(10s))));
}

TEST(TaskSet, FirstResultWinsAndTheRestAreAborted) {
  Runtime rt;
  auto ended = rt.block_on([](asio::any_io_executor ex) -> Task<std::pair<int, int>> {
    // Each aborted task counts itself out as its frame unwinds.
    struct Unwound {
      int count = 0;
      Notify wake;
      explicit Unwound(asio::any_io_executor e) : wake(e) {}
    };
    auto unwound = std::make_shared<Unwound>(ex);
    TaskSet<int> set(ex);
    auto gate = std::make_shared<Notify>(ex);
    for (int i = 0; i < 2; ++i) {
      set.spawn([](std::shared_ptr<Notify> g, std::shared_ptr<Unwound> u) -> Task<int> {
        struct Count {
          std::shared_ptr<Unwound> u;
          // Runs as the aborted coroutine frame is destroyed, so the count shows how many frames
          // really unwound.
          ~Count() {
            ++u->count;
            u->wake.notify_all();
          }
        } count{u};
        co_await g->wait();
        co_await g->wait();
        co_return -1;
      }(gate, unwound));
    }
    // This task finishes at once while the other two block on gate, so it is the first to end.
    set.spawn([]() -> Task<int> { co_return 5; }());
    auto first = co_await set.next();
    // abort_all returns before the tasks unwind, so the loop below waits until both destructors
    // have reported.
    set.abort_all();
    while (unwound->count < 2) co_await unwound->wake.wait();
    // A missing or failed outcome reads as 0, which would not match the expected 5.
    co_return std::pair<int, int>{first && *first ? **first : 0, unwound->count};
  }(rt.executor()));
  EXPECT_EQ(ended, (std::pair<int, int>{5, 2}));
}

TEST(TaskSet, ReportsFailuresAndEndsEmpty) {
  Runtime rt;
  auto texts = rt.block_on([](asio::any_io_executor ex) -> Task<std::vector<std::string>> {
    TaskSet<int> set(ex);
    set.spawn([]() -> Task<int> {
      // The co_return after the throw makes the lambda a coroutine, so the exception ends the task
      // rather than the spawn call.
      throw std::runtime_error("boom");
      co_return 0;
    }());
    set.spawn([]() -> Task<int> { co_return 3; }());
    std::vector<std::string> out;
    while (auto r = co_await set.next()) out.push_back(*r ? std::to_string(**r) : r->error());
    co_return out;
  }(rt.executor()));
  // Sorted because next() yields results in the order the tasks end, which the test does not fix.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"3", "boom"}));
}

TEST(AsyncMutex, SerializesHoldersAcrossSuspension) {
  Runtime rt;
  auto log = rt.block_on([](asio::any_io_executor ex) -> Task<std::vector<int>> {
    AsyncMutex mu(ex);
    std::vector<int> order;
    TaskSet<int> set(ex);
    for (int i = 0; i < 3; ++i) {
      // mu and order are held by reference. They live in the enclosing frame, which drains the set
      // before returning and so outlives every task.
      set.spawn([](AsyncMutex& m, std::vector<int>& o, int id) -> Task<int> {
        auto g = co_await m.lock();
        o.push_back(id);
        co_await sleep_for(1ms);  // a holder that suspends keeps the others out
        o.push_back(id);
        co_return id;
      }(mu, order, i));
    }
    while (co_await set.next()) {
    }
    co_return order;
  }(rt.executor()));
  ASSERT_EQ(log.size(), 6u);
  // Each holder logs its id twice around a sleep. Equal pairs show that no other task got in
  // between, whatever order the locks were taken in.
  for (std::size_t i = 0; i < 6; i += 2) EXPECT_EQ(log[i], log[i + 1]);
}

}  // namespace
}  // namespace qel::quic
