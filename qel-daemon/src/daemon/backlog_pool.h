// Memory for the network host's stream backlogs: blocks of pages the host
// maps itself, in slabs, and hands back to the system whole. A backlog packs
// its chunks into blocks of its own; a block goes back once no backlog and
// no subscriber's queue refers to it.
//
// Nothing here walks or locks an allocator's heap. Giving a block back
// costs its giver one short lock; its pages go back to the system on the
// pool's own thread, so the network runtime, which drops history as it
// reads, never waits on the system or on another thread's trim. Owns: the
// slabs and the return of their pages. Does not own: which chunks a backlog
// keeps (daemon/nethost_state.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "proto/thread.h"

namespace qel {

class BacklogPool;

// One block: the chunks of one backlog, one after another. Only the backlog
// that took it writes it, and only past `used`: bytes below `used` never
// change while the block is held, so a queue holding a chunk reads it
// without a lock.
class BacklogBlock {
 public:
  BacklogBlock(std::byte* data, std::size_t size, bool warm, std::shared_ptr<BacklogPool> pool);
  ~BacklogBlock();  // back to the pool
  BacklogBlock(const BacklogBlock&) = delete;
  BacklogBlock& operator=(const BacklogBlock&) = delete;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t room() const { return size_ - used_; }
  // Copies `bytes` in after the chunks already there; they must fit.
  [[nodiscard]] std::span<const std::byte> append(std::span<const std::byte> bytes);
  // The memory it holds resident: every page a chunk was written to, or the
  // whole block when it came still faulted in from an earlier use.
  [[nodiscard]] std::size_t resident() const;

 private:
  std::byte* const data_;
  const std::size_t size_;
  const bool warm_;
  std::size_t used_ = 0;  // bytes written
  const std::shared_ptr<BacklogPool> pool_;
};

using BlockRef = std::shared_ptr<BacklogBlock>;

// One kept chunk: its seq and its bytes, inside a block it holds.
struct ChunkRef {
  std::uint64_t seq = 0;
  std::span<const std::byte> bytes;
  BlockRef block;  // null for an empty chunk
};

// Blocks shared by every backlog of one host. One lock, held for a step
// on the pool's lists only: never while mapping, handing pages back or
// taking another lock.
//
// Blocks come in two sizes, each from slabs of its own. A stream's first
// block is a small one when its first chunk fits: a stream costs the
// address space of what it holds, not of the largest chunk it might read,
// so many quiet streams fit in a host whose address space is limited.
// Slabs decline large pages: a block is charged by the pages written to
// it, and that must be what it holds wherever the system would hand a
// whole 2 MiB page to the first byte.
//
// A full block given back stays faulted in for the next one taken while
// the free blocks so kept are under kWarmBytes: a stream at its chunk
// bound frees one block for each it fills, and reusing it costs no page
// faults. Only a backlog that has filled a full block takes a warm one
// (which it is charged whole); others are cold, charged by the pages they
// write. Beyond that, small blocks, and every free block once the pool has
// been left alone for kCoolAfter, have their pages handed back to the
// system by the pool's thread; a slab whose blocks are all free is
// unmapped, but for kSpareSlabs of each size kept mapped (holding no
// resident memory). Where no thread can be had, the giver does that work.
class BacklogPool : public std::enable_shared_from_this<BacklogPool> {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;      // a full block: the largest chunk a stream keeps
  static constexpr std::size_t kSmallBlockBytes = 4 * 1024;  // a stream's first, when its chunk fits
  static constexpr std::size_t kSlabBytes = 2 * 1024 * 1024;  // mapped at once
  static constexpr std::size_t kWarmBytes = 8 * 1024 * 1024;  // free full blocks kept faulted in
  static constexpr std::chrono::milliseconds kCoolAfter{1000};
  static constexpr std::size_t kSpareSlabs = 1;  // of each block size
  static_assert(kSlabBytes % kBlockBytes == 0 && kSlabBytes % kSmallBlockBytes == 0);

  // What a backlog asks for.
  enum class Kind {
    Small,  // a small block, its pages faulted in as they are written
    Cold,   // a full block, likewise
    Warm,   // a full block still faulted in when one is free, else a cold one
  };

  explicit BacklogPool(ThreadStarter& threads = ThreadStarter::system());
  ~BacklogPool();
  BacklogPool(const BacklogPool&) = delete;
  BacklogPool& operator=(const BacklogPool&) = delete;

  // Maps a slab when none of that size is free. Throws std::bad_alloc when
  // the system has no memory or address space to map.
  [[nodiscard]] BlockRef take(Kind kind);

  struct Counts {
    std::size_t lent = 0;    // blocks taken and not given back
    std::size_t warm = 0;    // free blocks still faulted in
    std::size_t slabs = 0;   // mapped
  };
  [[nodiscard]] Counts counts() const;
  // Waits until every free block past the warm ones has gone back to the
  // system (tests, benchmarks).
  void drain();
  // Hands every free block back at once, warm ones included (tests).
  void cool_now();
  // Whether every slab declines large pages (tests).
  [[nodiscard]] bool slabs_decline_large_pages() const;

 private:
  friend class BacklogBlock;
  void give(std::byte* data);
  struct Core;  // shared with the pool's thread, which may outlive the pool
  ThreadStarter& threads_;
  std::shared_ptr<Core> core_;
};

}  // namespace qel
