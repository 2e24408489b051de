// Where an output ring's bytes live: blocks on pages of their own or
// pieces of large-page regions, and the pool of them shared by the rings of
// one broker. Owns: the blocks' memory and what the pool keeps of it. Does
// not own: the rings (daemon/session.h), which decide what goes in a block
// and when a block is let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "platform/memory.h"

namespace qel {

class RingPool;

// A block's memory: pages of its own, or a piece of one of a pool's
// large-page regions.
struct RingBlockMemory {
  platform::Pages pages;      // empty for a piece
  std::byte* piece = nullptr;  // inside a region of the pool, a large block's size
  std::byte* data() const { return piece != nullptr ? piece : pages.data(); }
  std::size_t size() const;
};

// Storage of the ring's bytes: chunks are copied one after another into
// blocks; an emptied block that no snapshot has seen is reused. Blocks live
// on pages of their own: in the reader thread's heap they sat among the
// short-lived frames and kept the heap from shrinking after a burst. A
// ring's first block is small and its pages fault in as it fills: a quiet
// session's few lines cost little. Every later block is faulted in whole
// when taken, one system call instead of a fault per page, on the session's
// output path. Once a ring holds kLargeFrom bytes of blocks, the next are
// large.
struct RingBlock {
  static constexpr std::size_t kBytes = 128 * 1024;         // a small block
  static constexpr std::size_t kLargeBytes = 256 * 1024;    // a large block
  static constexpr std::size_t kLargeFrom = 2 * 1024 * 1024;  // bytes of a ring's blocks
  // Given back to `pool` (when set) once the block goes.
  RingBlock(RingBlockMemory memory, std::shared_ptr<RingPool> pool);
  explicit RingBlock(std::size_t capacity) : RingBlock(RingBlockMemory{platform::Pages(capacity)}, nullptr) {}
  ~RingBlock();
  RingBlock(const RingBlock&) = delete;
  RingBlock& operator=(const RingBlock&) = delete;
  std::byte* data() const { return memory.data(); }
  std::size_t size() const { return memory.size(); }
  RingBlockMemory memory;
  std::shared_ptr<RingPool> pool;
  std::size_t used = 0;
  std::size_t live = 0;   // chunks of this block still in the ring
  bool shared = false;    // a snapshot holds it: never rewritten
};

inline std::size_t RingBlockMemory::size() const {
  return piece != nullptr ? RingBlock::kLargeBytes : pages.size();
}

// Block memory shared by the rings of one broker. One lock, taken after a
// session's lock and never held while mapping or filling.
//
// A block on pages of its own that a ring lets go (its session ended, or
// the snapshot that held it is done) stays mapped for the next ring that
// needs one of its size, with its pages handed back: kept blocks cost no
// resident memory.
//
// Once the rings together hold kRegionsFrom bytes, large blocks are pieces
// of regions of one large page each: one fault per region rather than one
// per small page at its first touch, which under a virtual machine can cost
// more than the rest of a chunk's way through the broker. A freed
// piece stays faulted in for the next large block of any ring while its
// region holds other pieces, up to an eighth of the bytes lent (beyond that
// its pages are handed back, which splits the region's large page); a
// region whose pieces are all free goes back to the system at once. Below
// kRegionsFrom a region's unused pieces would be more than the rings'
// memory bound allows (1.15x the bytes held), so large blocks are pages of
// their own there.
//
// Kept only while some ring holds a block of the pool: once the last is let
// go everything goes back to the system, so an idle broker keeps none.
class RingPool {
 public:
  static constexpr std::size_t kKeepBytes = 16 * 1024 * 1024;  // bytes of free blocks of their own kept at most
  static constexpr std::size_t kRegionsFrom = 32 * 1024 * 1024;  // bytes lent
  static constexpr std::size_t kRegionBytes = platform::Pages::kLargePageBytes;
  static constexpr std::size_t kPieces = kRegionBytes / RingBlock::kLargeBytes;  // per region
  static_assert(kPieces >= 1 && kPieces <= 32 && kRegionBytes % RingBlock::kLargeBytes == 0);

  // Memory of exactly `bytes`: kept pages (reading as zero), a piece of a
  // region (holding old bytes, faulted in), or new pages. Faulted in whole
  // when `filled`, else page by page as they are touched.
  [[nodiscard]] RingBlockMemory take(std::size_t bytes, bool filled);
  void give(RingBlockMemory memory);

  std::size_t kept_bytes() const;   // free blocks of their own kept, not resident
  std::size_t lent() const;         // blocks taken and not yet given back
  std::size_t regions() const;
  std::size_t warm_bytes() const;   // free pieces still faulted in

 private:
  // Regions with a free piece are ranked: those with a warm one above
  // those without, then by the pieces in use (then by address).
  using RoomKey = std::tuple<bool, int, const std::byte*>;
  struct Region {
    platform::Pages pages;
    std::uint32_t used = 0;  // a bit per piece
    std::uint32_t cold = 0;  // free pieces whose pages were handed back
    std::uint32_t warm() const;  // free pieces still faulted in
    bool has_room() const;
    RoomKey key() const;
  };
  // Applies `edit` to `r`, keeping room_ up to date. Holds mu_.
  template <class Edit>
  void change(Region& r, Edit&& edit);
  // Hands back warm pieces, the sparsest regions' first, until the warm
  // bytes are within the bound. Holds mu_.
  void cool();

  mutable std::mutex mu_;  // guards everything below
  std::vector<platform::Pages> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t lent_ = 0;
  std::size_t lent_bytes_ = 0;
  std::map<const std::byte*, Region> regions_;  // by address
  std::set<RoomKey> room_;  // every region with a free piece that is in use
  std::size_t warm_bytes_ = 0;
};

// Pages for a block of its own: faulted in whole when `filled`, else page
// by page as they are touched.
[[nodiscard]] platform::Pages ring_pages(std::size_t bytes, bool filled);

}  // namespace qel
