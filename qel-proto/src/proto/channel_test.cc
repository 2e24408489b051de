/*
 * Tests the channel's contract from the receiving side: bounded offers that fail rather than
 * block, draining after close, ordering under a concurrent producer, batch receives, and the wake
 * rules for receivers asleep in a wait. Threaded tests allow the receiver to start waiting either
 * before or after the sends. For that reason they check only what holds in both orders, and they
 * collect anything left queued with try_recv after the join.
 */
#include "proto/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/testing/eventually.h"

namespace qel {
namespace {

// With a capacity of 2, the third offer returns Full at once; receiving one item frees a slot for
// it.
TEST(Channel, BoundedOfferNeverBlocks) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), OfferResult::Accepted);
  EXPECT_EQ(ch.try_send(2), OfferResult::Accepted);
  EXPECT_EQ(ch.try_send(3), OfferResult::Full);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_send(3), OfferResult::Accepted);
}

// After close, sends are refused with Closed, but the items already queued still come out in order
// before nullopt.
TEST(Channel, ReceiverDrainsAfterCloseThenEnds) {
  Channel<int> ch;
  ch.try_send(1);
  ch.try_send(2);
  ch.close();
  EXPECT_EQ(ch.try_send(3), OfferResult::Closed);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

// Close may run before the thread starts waiting; recv still ends, because it checks the closed
// flag before it sleeps.
TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch;
  std::thread t([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  ch.close();
  t.join();
}

// With a 1 ms bound on an empty channel, the result is nullopt, and timed_out tells this apart
// from a closed channel.
TEST(Channel, RecvForTimesOutOnEmpty) {
  Channel<int> ch;
  bool timed_out = false;
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(1), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
}

// The small capacity forces many Full offers, which the producer retries after yielding, so order
// must hold across those retries.
TEST(Channel, OrderKeptAcrossThreads) {
  Channel<int> ch(16);
  std::thread producer([&] {
    for (int i = 0; i < 10000;) {
      if (ch.try_send(i) == OfferResult::Accepted) ++i;
      else std::this_thread::yield();
    }
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 10000);
  producer.join();
}

TEST(Channel, RecvManyTakesAtMostMaxInOrderAndDrainsAfterClose) {
  Channel<int> ch(8);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ch.try_send(i), OfferResult::Accepted);
  ch.close();
  std::vector<int> got;
  // recv_many appends to the vector rather than replacing it, so the second call extends the same
  // vector to five items.
  ASSERT_TRUE(ch.recv_many(got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(ch.recv_many(got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // Once the channel is closed and drained it returns false and leaves the vector untouched.
  EXPECT_FALSE(ch.recv_many(got, 3));
  EXPECT_EQ(got.size(), 5u);
}

// Sends wake a receiver only when it sleeps; none may be lost on the way.
TEST(Channel, BatchedReceiverSeesEveryItemOfAFastProducer) {
  Channel<int> ch(64);
  std::thread producer([&] {
    for (int i = 0; i < 20000;) {
      if (ch.try_send(i) == OfferResult::Accepted) ++i;
      else std::this_thread::yield();
    }
    ch.close();
  });
  std::vector<int> batch;
  int expected = 0;
  // The batch is cleared after each round because recv_many appends.
  while (ch.recv_many(batch, 16)) {
    EXPECT_LE(batch.size(), 16u);
    for (int v : batch) EXPECT_EQ(v, expected++);
    batch.clear();
  }
  EXPECT_EQ(expected, 20000);
  producer.join();
}

TEST(Channel, SendWakesASleepingBatchReceiver) {
  Channel<int> ch(4);
  std::vector<int> got;
  // The receiver may find the item already queued or be woken by the send; both paths yield
  // exactly {7}.
  std::thread t([&] { EXPECT_TRUE(ch.recv_many(got, 4)); });
  // Whether or not the receiver is asleep yet, the item reaches it.
  ASSERT_EQ(ch.try_send(7), OfferResult::Accepted);
  t.join();
  EXPECT_EQ(got, (std::vector<int>{7}));
}

// Sends that leave the receiver asleep are taken with the next send that
// wakes it, in order.
TEST(Channel, HeldBackSendsArriveWithTheSendThatWakes) {
  Channel<int> ch(8);
  std::vector<int> got;
  std::thread t([&] { EXPECT_TRUE(ch.recv_many(got, 8)); });
  ASSERT_EQ(ch.try_send(1, Wake::Later), OfferResult::Accepted);
  ASSERT_EQ(ch.try_send(2, Wake::Later), OfferResult::Accepted);
  ASSERT_EQ(ch.try_send(3), OfferResult::Accepted);
  // A receiver that was not yet asleep may take only the first item or two and return, so what it
  // left stays queued for try_recv.
  t.join();
  while (auto rest = ch.try_recv()) got.push_back(*rest);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, WakeBringsHeldBackSendsToASleepingReceiver) {
  Channel<int> ch(8);
  std::vector<int> got;
  std::thread t([&] { EXPECT_TRUE(ch.recv_many(got, 8)); });
  ASSERT_EQ(ch.try_send(1, Wake::Later), OfferResult::Accepted);
  ASSERT_EQ(ch.try_send(2, Wake::Later), OfferResult::Accepted);
  // wake notifies only when a receiver sleeps and items wait; a receiver that had not slept yet
  // finds the items by itself.
  ch.wake();
  t.join();
  while (auto rest = ch.try_recv()) got.push_back(*rest);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A receiver in a wait is counted until an item wakes it.
TEST(Channel, SleepersCountsReceiversBlockedInAWait) {
  Channel<int> ch(8);
  EXPECT_EQ(ch.sleepers(), 0u);
  std::vector<int> got;
  std::thread t([&] { EXPECT_TRUE(ch.recv_many(got, 8)); });
  // Waiting until the receiver is counted asleep makes the send below go through the notify path.
  EXPECT_TRUE(testing::eventually([&] { return ch.sleepers() == 1; }));
  ASSERT_EQ(ch.try_send(7), OfferResult::Accepted);
  t.join();
  // The receiver removes itself from the count on waking, before it takes the item.
  EXPECT_EQ(ch.sleepers(), 0u);
  EXPECT_EQ(got, (std::vector<int>{7}));
}

}  // namespace
}  // namespace qel
