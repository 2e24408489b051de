#include "daemon/ring_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/session.h"
#include "proto/testing/bytes.h"

namespace qel {
namespace {

using testing::patterned;

// A streaming ring moves to large blocks once it holds kLargeFrom bytes;
// the blocks a ring lets go are reused by the next ring of the pool while
// any ring holds a block, and all go back to the system once none does.
TEST(RingPoolTest, BlocksAreReusedWhileARingHoldsOneAndGoBackWhenIdle) {
  auto pool = std::make_shared<RingPool>();
  auto other = std::make_unique<OutputRing>(8, pool);
  other->push(0, patterned(0, 10));
  ASSERT_EQ(pool->lent(), 1u);

  std::set<const std::byte*> small_blocks;
  const std::size_t chunks = 2 * RingBlock::kLargeFrom / 4096;
  {
    OutputRing streaming(4096, pool);
    for (std::uint64_t seq = 0; seq < chunks; ++seq) streaming.push(seq, patterned(seq, 4096));
    auto snap = streaming.since(0);
    ASSERT_EQ(snap.entries.size(), chunks);
    std::size_t small = 0;
    for (const auto& b : snap.blocks) {
      if (b->size() == RingBlock::kBytes) {
        small_blocks.insert(b->data());
        ++small;
      } else {
        EXPECT_EQ(b->size(), RingBlock::kLargeBytes);
      }
    }
    EXPECT_EQ(small, RingBlock::kLargeFrom / RingBlock::kBytes);
    EXPECT_GT(snap.blocks.size(), small);
  }
  // The streaming ring and its snapshot are gone: their blocks are kept,
  // within the bound, for the ring that remains and the next ones.
  EXPECT_EQ(pool->lent(), 1u);
  EXPECT_GT(pool->kept_bytes(), 0u);
  EXPECT_LE(pool->kept_bytes(), RingPool::kKeepBytes);

  {
    OutputRing next(64, pool);
    for (std::uint64_t seq = 0; seq < 40; ++seq) next.push(seq, patterned(seq, 1 + seq * 97));
    auto snap = next.since(0);
    ASSERT_FALSE(snap.blocks.empty());
    EXPECT_TRUE(small_blocks.contains(snap.blocks.front()->data()));
    // A reused block's old bytes never show through.
    for (const auto& e : snap.entries) {
      auto want = patterned(e.seq, 1 + e.seq * 97);
      ASSERT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), want.begin(), want.end())) << e.seq;
    }
  }
  other.reset();
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->kept_bytes(), 0u);
}

// Once the rings hold kRegionsFrom bytes, large blocks are pieces of
// large-page regions: a freed piece is reused still faulted in, warm pieces
// stay within an eighth of the bytes lent, a region goes back as soon as its
// pieces are all free, and everything goes once no block is lent.
TEST(RingPoolTest, LargeBlocksPastTheThresholdArePiecesOfRegions) {
  constexpr std::size_t kLarge = RingBlock::kLargeBytes;
  auto pool = std::make_shared<RingPool>();
  std::vector<RingBlockMemory> small;
  std::size_t lent_bytes = 0;
  auto take = [&](std::size_t bytes) {
    lent_bytes += bytes;
    return pool->take(bytes, bytes == RingBlock::kLargeBytes);
  };
  auto give = [&](RingBlockMemory m) {
    lent_bytes -= m.size();
    pool->give(std::move(m));
  };
  auto warm_bound = [&] { return std::max(RingPool::kRegionBytes, lent_bytes / 8); };
  auto stamp = [](const RingBlockMemory& m, std::byte b) {
    std::fill(m.data(), m.data() + m.size(), b);
    return m.data()[0] == b && m.data()[m.size() - 1] == b;
  };

  small.push_back(take(kLarge));  // below the threshold: pages of its own
  EXPECT_EQ(small.back().piece, nullptr);
  while (lent_bytes < RingPool::kRegionsFrom) small.push_back(take(RingBlock::kBytes));
  EXPECT_EQ(pool->regions(), 0u);

  std::vector<RingBlockMemory> first;
  for (std::size_t i = 0; i < RingPool::kPieces; ++i) {
    first.push_back(take(kLarge));
    ASSERT_NE(first.back().piece, nullptr);
    EXPECT_EQ(first.back().data(), first.front().data() + i * kLarge);
    EXPECT_TRUE(stamp(first.back(), std::byte(i)));
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.front().data()) % RingPool::kRegionBytes, 0u);
  EXPECT_EQ(pool->regions(), 1u);
  EXPECT_EQ(pool->warm_bytes(), 0u);

  // A freed piece comes back first, its bytes still there (not faulted anew).
  std::byte* at = first[3].data();
  give(std::move(first[3]));
  EXPECT_EQ(pool->warm_bytes(), kLarge);
  first[3] = take(kLarge);
  EXPECT_EQ(first[3].data(), at);
  EXPECT_EQ(first[3].data()[0], std::byte(3));
  EXPECT_EQ(pool->warm_bytes(), 0u);

  // A region whose pieces are all free goes at once.
  auto lone = take(kLarge);
  EXPECT_EQ(pool->regions(), 2u);
  EXPECT_EQ(pool->warm_bytes(), RingPool::kRegionBytes - kLarge);
  give(std::move(lone));
  EXPECT_EQ(pool->regions(), 1u);
  EXPECT_EQ(pool->warm_bytes(), 0u);

  // Regions each keeping one piece: the free ones stay warm only up to the
  // bound, the rest handed back; taken again, cold or warm, they all work.
  std::vector<RingBlockMemory> more;
  for (std::size_t i = 0; i < 5 * RingPool::kPieces; ++i) more.push_back(take(kLarge));
  EXPECT_EQ(pool->regions(), 6u);
  std::size_t freed = 0;
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (i % RingPool::kPieces == 0) continue;
    give(std::move(more[i]));
    ++freed;
    EXPECT_LE(pool->warm_bytes(), warm_bound());
  }
  EXPECT_GT(pool->warm_bytes(), 0u);
  EXPECT_LT(pool->warm_bytes(), freed * kLarge);
  EXPECT_EQ(pool->regions(), 6u);
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (i % RingPool::kPieces == 0) continue;
    more[i] = take(kLarge);
    ASSERT_NE(more[i].piece, nullptr);
    EXPECT_TRUE(stamp(more[i], std::byte(0xa5)));
  }
  EXPECT_EQ(pool->regions(), 6u);
  EXPECT_EQ(pool->warm_bytes(), 0u);
  for (std::size_t i = 0; i < RingPool::kPieces; ++i) EXPECT_EQ(first[i].data()[kLarge - 1], std::byte(i));

  for (auto* v : {&first, &more, &small}) {
    for (auto& m : *v) give(std::move(m));
  }
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->regions(), 0u);
  EXPECT_EQ(pool->warm_bytes(), 0u);
  EXPECT_EQ(pool->kept_bytes(), 0u);
}

// Rings sharing a pool past its threshold roll through region pieces; every
// live byte and every snapshot's bytes read back whole.
TEST(RingPoolTest, RingsRollingThroughRegionPiecesKeepEveryLiveByte) {
  auto pool = std::make_shared<RingPool>();
  auto len = [](std::uint64_t seq) { return std::size_t{1024} + (seq * 977) % 3072; };
  std::vector<std::unique_ptr<OutputRing>> rings;
  for (int i = 0; i < 4; ++i) rings.push_back(std::make_unique<OutputRing>(4096, pool));
  std::optional<RingSnapshot> early;
  std::uint64_t seq = 0;
  for (; seq < 4 * 6000; ++seq) {
    rings[seq % 4]->push(seq, patterned(seq, len(seq)));
    if (seq == 4 * 3000) early = rings[1]->since(0);
  }
  EXPECT_GT(pool->regions(), 0u);
  auto check = [&](const RingSnapshot& snap) {
    for (const auto& e : snap.entries) {
      auto want = patterned(e.seq, len(e.seq));
      ASSERT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), want.begin(), want.end())) << e.seq;
    }
  };
  ASSERT_TRUE(early);
  check(*early);
  for (auto& r : rings) {
    auto snap = r->since(0);
    EXPECT_EQ(snap.entries.size(), 4096u);
    check(snap);
  }
  early.reset();
  rings.clear();
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->regions(), 0u);
}

}  // namespace
}  // namespace qel
