#include "proto/sodium.h"

#include <sodium.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::sodium {
namespace {

// Threads that race to make libsodium ready leave it started, once.
TEST(SodiumTest, ReadyFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ensure_ready(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sodium_init(), 1);  // 1: already initialised
  ensure_ready();
}

}  // namespace
}  // namespace qel::sodium
