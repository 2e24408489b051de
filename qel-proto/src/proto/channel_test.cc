#include "proto/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Channel, BoundedOfferNeverBlocks) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), OfferResult::Accepted);
  EXPECT_EQ(ch.try_send(2), OfferResult::Accepted);
  EXPECT_EQ(ch.try_send(3), OfferResult::Full);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_send(3), OfferResult::Accepted);
}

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

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> ch;
  std::thread t([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  ch.close();
  t.join();
}

TEST(Channel, RecvForTimesOutOnEmpty) {
  Channel<int> ch;
  bool timed_out = false;
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(1), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
}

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

}  // namespace
}  // namespace qel
