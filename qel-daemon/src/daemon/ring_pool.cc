/*
 * Hands out ring block memory in three ways: kept pages of a freed block of the same size, a piece
 * of a large-page region, or new pages. room_ holds the key of each partly used region, so take
 * finds the fullest warm one at rbegin and cool the sparsest at lower_bound. Every region edit
 * goes through change to keep that key in step. give unmaps everything once lent_ reaches zero.
 */
#include "daemon/ring_pool.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

namespace qel {

platform::Pages ring_pages(std::size_t bytes, bool filled) {
  return platform::Pages(bytes, filled ? platform::Pages::Backing::Filled : platform::Pages::Backing::Lazy);
}

RingBlock::RingBlock(RingBlockMemory memory_, std::shared_ptr<RingPool> pool_)
    : memory(std::move(memory_)), pool(std::move(pool_)) {}

RingBlock::~RingBlock() {
  if (pool) pool->give(std::move(memory));
}

namespace {

// One bit per piece; 32 is handled apart because shifting a 32-bit one by 32 is undefined. If
// kPieces were 8, the mask would be 0xff.
constexpr std::uint32_t kAllPieces =
    RingPool::kPieces == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << RingPool::kPieces) - 1;

// Three bits set gives 3 * kLargeBytes.
std::size_t piece_bytes(std::uint32_t pieces) {
  return static_cast<std::size_t>(std::popcount(pieces)) * RingBlock::kLargeBytes;
}

}  // namespace

std::uint32_t RingPool::Region::warm() const { return ~used & ~cold & kAllPieces; }

bool RingPool::Region::has_room() const { return (~used & kAllPieces) != 0; }

// Regions with a warm piece sort above all without; among those, fewer used pieces come first, so
// rbegin is the fullest warm region.
RingPool::RoomKey RingPool::Region::key() const { return {warm() != 0, std::popcount(used), pages.data()}; }

template <class Edit>
void RingPool::change(Region& r, Edit&& edit) {
  // The key depends on the bits edit changes, so it is erased under its old value and reinserted
  // under the new one; a region with no used piece stays out of room_.
  if (r.has_room()) room_.erase(r.key());
  edit(r);
  if (r.used != 0 && r.has_room()) room_.insert(r.key());
}

void RingPool::cool() {
  // With 64 MiB lent the bound is the larger of 8 MiB and kRegionBytes.
  const std::size_t bound = std::max(kRegionBytes, lent_bytes_ / 8);
  while (warm_bytes_ > bound) {
    // The sparsest region with a warm piece: the likeliest to empty.
    auto first_warm = room_.lower_bound(RoomKey{true, 0, nullptr});
    if (first_warm == room_.end()) return;
    change(regions_.at(std::get<2>(*first_warm)), [&](Region& r) {
      const std::uint32_t warm = r.warm();
      for (std::size_t i = 0; i < kPieces; ++i) {
        if ((warm >> i & 1) != 0) r.pages.discard(i * RingBlock::kLargeBytes, RingBlock::kLargeBytes);
      }
      r.cold |= warm;
      warm_bytes_ -= piece_bytes(warm);
    });
  }
}

RingBlockMemory RingPool::take(std::size_t bytes, bool filled) {
  const bool large = bytes == RingBlock::kLargeBytes;
  bool new_region = false;
  {
    std::unique_lock lock(mu_);
    ++lent_;
    lent_bytes_ += bytes;
    if (large && !room_.empty()) {
      // A warm piece of the fullest region with one, else a cold one.
      Region& r = regions_.at(std::get<2>(*room_.rbegin()));
      std::size_t i = 0;
      bool cold = false;
      change(r, [&](Region& region) {
        const std::uint32_t warm = region.warm();
        // Lowest warm piece, else the lowest free one, which must then be cold.
        i = static_cast<std::size_t>(std::countr_zero(warm != 0 ? warm : ~region.used & kAllPieces));
        const std::uint32_t bit = std::uint32_t{1} << i;
        cold = (region.cold & bit) != 0;
        region.used |= bit;
        region.cold &= ~bit;
      });
      // Only a warm piece was counted in warm_bytes_.
      if (!cold) warm_bytes_ -= bytes;
      lock.unlock();
      // The region stays while this piece is used: its pages can be filled
      // without the lock.
      if (cold) r.pages.fill(i * bytes, bytes);
      return RingBlockMemory{{}, r.pages.data() + i * bytes};
    }
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->size() != bytes) continue;
      platform::Pages pages = std::move(*it);
      // std::next(it).base() is the forward iterator to the same element as it.
      kept_.erase(std::next(it).base());
      kept_bytes_ -= bytes;
      lock.unlock();
      if (filled) pages.fill();
      return RingBlockMemory{std::move(pages)};
    }
    // Decided under the lock and acted on after it, so mapping never holds mu_.
    new_region = large && lent_bytes_ >= kRegionsFrom;
  }
  try {
    if (!new_region) return RingBlockMemory{ring_pages(bytes, filled)};
    platform::Pages pages(kRegionBytes, platform::Pages::Backing::Large);
    std::byte* at = pages.data();
    std::lock_guard lock(mu_);
    // Piece 0 goes to this block; the region's other pieces count as warm.
    Region& r = regions_.emplace(at, Region{std::move(pages), 1, 0}).first->second;
    if (r.has_room()) room_.insert(r.key());
    warm_bytes_ += kRegionBytes - bytes;
    return RingBlockMemory{{}, at};
  } catch (...) {
    std::lock_guard lock(mu_);
    --lent_;
    lent_bytes_ -= bytes;
    throw;
  }
}

void RingPool::give(RingBlockMemory memory) {
  // Unmapped after the lock is let go.
  std::vector<platform::Pages> gone;
  {
    std::lock_guard lock(mu_);
    --lent_;
    lent_bytes_ -= memory.size();
    if (memory.piece != nullptr) {
      // The region holding the piece is the last one starting at or before its address.
      auto it = std::prev(regions_.upper_bound(memory.piece));
      const auto i = static_cast<std::size_t>(memory.piece - it->second.pages.data()) / RingBlock::kLargeBytes;
      change(it->second, [&](Region& r) { r.used &= ~(std::uint32_t{1} << i); });
      if (it->second.used == 0) {
        // warm() now includes the freed piece, which was never added to warm_bytes_, so only the
        // other warm pieces are subtracted.
        warm_bytes_ -= piece_bytes(it->second.warm()) - memory.size();
        gone.push_back(std::move(it->second.pages));
        regions_.erase(it);
      } else {
        warm_bytes_ += memory.size();
        cool();
      }
    } else if (lent_ > 0 && kept_bytes_ + memory.pages.size() <= kKeepBytes) {
      memory.pages.discard();
      kept_bytes_ += memory.pages.size();
      kept_.push_back(std::move(memory.pages));
    }
    if (lent_ == 0) {
      for (auto& pages : kept_) gone.push_back(std::move(pages));
      for (auto& [at, r] : regions_) gone.push_back(std::move(r.pages));
      kept_.clear();
      regions_.clear();
      room_.clear();
      kept_bytes_ = 0;
      warm_bytes_ = 0;
    }
  }
}

std::size_t RingPool::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

std::size_t RingPool::lent() const {
  std::lock_guard lock(mu_);
  return lent_;
}

std::size_t RingPool::regions() const {
  std::lock_guard lock(mu_);
  return regions_.size();
}

std::size_t RingPool::warm_bytes() const {
  std::lock_guard lock(mu_);
  return warm_bytes_;
}

}  // namespace qel
