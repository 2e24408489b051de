/*
 * Tests ParkedThread through a ThreadStarter whose threads stay joinable. Each test can join them
 * and then see that handed-over work ran, or that an idle thread ended, or that a refused start
 * came back as an error value.
 */
#include "proto/thread.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

// Real threads kept joinable, so a test can wait for them to end; or none.
class JoinableThreads final : public ThreadStarter {
 public:
  ThreadStart start(Body body) override {
    // A refusal returns before any thread exists, and ParkedThread::start passes this text on
    // unchanged.
    if (refuse) return std::unexpected(std::string("no threads today"));
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(body));
    return {};
  }
  void join_all() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Set by the test before start is called, so no thread reads it while it changes.
  bool refuse = false;

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

TEST(ParkedThreadTest, RunsTheWorkHandedOver) {
  JoinableThreads threads;
  auto parked = ParkedThread::start(threads);
  ASSERT_TRUE(parked);
  std::atomic<int> ran{0};
  // run takes the ParkedThread as an rvalue, so the work can be handed over only once.
  std::move(*parked).run([&] { ++ran; });
  threads.join_all();
  EXPECT_EQ(ran, 1);
}

TEST(ParkedThreadTest, EndsIdleWhenDroppedWithoutWork) {
  JoinableThreads threads;
  {
    auto parked = ParkedThread::start(threads);
    ASSERT_TRUE(parked);
  }
  threads.join_all();  // would hang if the thread waited on
}

TEST(ParkedThreadTest, ARefusedThreadIsAnErrorNotAnAbort) {
  JoinableThreads threads;
  threads.refuse = true;
  auto parked = ParkedThread::start(threads);
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error(), "no threads today");
}

}  // namespace
}  // namespace qel
