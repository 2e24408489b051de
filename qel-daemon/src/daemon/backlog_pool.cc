#include "daemon/backlog_pool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "proto/error.h"

namespace qel {

namespace {

std::size_t page_bytes() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// ---- Blocks --------------------------------------------------------------------

BacklogBlock::BacklogBlock(std::byte* data, std::size_t size, bool warm, std::shared_ptr<BacklogPool> pool)
    : data_(data), size_(size), warm_(warm), pool_(std::move(pool)) {}

BacklogBlock::~BacklogBlock() { pool_->give(data_); }

std::span<const std::byte> BacklogBlock::append(std::span<const std::byte> bytes) {
  if (bytes.size() > room()) fatal("a chunk appended past its backlog block's room");
  std::byte* at = data_ + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {at, bytes.size()};
}

std::size_t BacklogBlock::resident() const {
  if (warm_) return size_;
  const std::size_t page = page_bytes();
  return (used_ + page - 1) / page * page;
}

// ---- The pool --------------------------------------------------------------------

struct BacklogPool::Core {
  // Free lists and spare slabs are kept per block size: small, full.
  static constexpr std::size_t kSizes = 2;
  static std::size_t size_index(std::size_t block_bytes) { return block_bytes == kBlockBytes ? 1 : 0; }

  // Every block of a slab has the slab's size. A free block is warm, cold,
  // or waiting for its pages to go back (counted in `discarding` from its
  // give until it is cold).
  struct Slab {
    platform::Pages pages;
    std::size_t block_bytes = 0;
    std::size_t lent = 0;
    std::size_t warm = 0;
    std::size_t discarding = 0;
    bool unused() const { return lent == 0 && warm == 0 && discarding == 0; }
  };

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<const std::byte*, Slab> slabs;  // by address
  // Free full blocks still faulted in; the last given is taken first.
  std::vector<std::byte*> warm;
  // Free blocks whose pages went back, per size; the lowest first, so that
  // the highest slabs empty and can be unmapped.
  std::array<std::set<std::byte*>, kSizes> cold;
  // Free blocks whose pages the thread is to hand back; kept allocated, as
  // blocks are given back from destructors.
  std::vector<std::byte*> to_discard;
  // Of the blocks counted `discarding`, those a hand-back has taken from
  // to_discard and works on outside the lock.
  std::size_t discarding_now = 0;
  std::size_t lent = 0;
  std::chrono::steady_clock::time_point last_use = std::chrono::steady_clock::now();
  bool running = false;    // the thread is up
  bool idle = false;       // it waits with no warm block to cool: a give wakes it
  bool no_thread = false;  // none could be had: givers do its work
  bool gone = false;       // the pool is gone; the thread ends once idle

  Slab& slab_of(const std::byte* p) { return std::prev(slabs.upper_bound(p))->second; }

  // One call per run of adjacent blocks: each call interrupts every CPU
  // the process runs on.
  static void hand_back(std::vector<std::pair<std::byte*, std::size_t>> blocks) {
    std::sort(blocks.begin(), blocks.end());
    for (std::size_t i = 0; i < blocks.size();) {
      std::byte* from = blocks[i].first;
      std::byte* to = from + blocks[i].second;
      std::size_t j = i + 1;
      for (; j < blocks.size() && blocks[j].first == to; ++j) to += blocks[j].second;
      platform::discard_pages_within(from, static_cast<std::size_t>(to - from));
      i = j;
    }
  }

  // Blocks whose pages went back become cold, free for the taking; a slab
  // left with no block in use goes into `unmap`, unless it is a spare.
  void make_cold(const std::vector<std::byte*>& blocks, std::vector<platform::Pages>& unmap) {
    for (std::byte* p : blocks) {
      Slab& s = slab_of(p);
      --s.discarding;
      cold[size_index(s.block_bytes)].insert(p);
    }
    std::array<std::size_t, kSizes> spares{};
    for (auto it = slabs.rbegin(); it != slabs.rend();) {
      Slab& s = it->second;
      const std::size_t size = size_index(s.block_bytes);
      if (!s.unused() || ++spares[size] <= kSpareSlabs) {
        ++it;
        continue;
      }
      std::byte* base = s.pages.data();
      for (std::size_t at = 0; at < kSlabBytes; at += s.block_bytes) cold[size].erase(base + at);
      unmap.push_back(std::move(s.pages));
      it = std::make_reverse_iterator(slabs.erase(std::prev(it.base())));
    }
  }

  // Every warm block joins those whose pages are to go back.
  void cool_locked() {
    for (std::byte* p : warm) {
      Slab& s = slab_of(p);
      --s.warm;
      ++s.discarding;
      to_discard.push_back(p);
    }
    warm.clear();
  }

  // Hands back the pages of the blocks in to_discard, on the calling
  // thread; `lock` holds mu.
  void discard_waiting(std::unique_lock<std::mutex>& lock) {
    std::vector<std::byte*> batch;
    while (!to_discard.empty()) {
      batch.swap(to_discard);  // both keep their buffers for the next round
      std::vector<std::pair<std::byte*, std::size_t>> ranges;
      ranges.reserve(batch.size());
      for (std::byte* p : batch) ranges.emplace_back(p, slab_of(p).block_bytes);
      discarding_now = batch.size();
      lock.unlock();
      hand_back(std::move(ranges));
      lock.lock();
      std::vector<platform::Pages> unmap;
      make_cold(batch, unmap);
      batch.clear();
      discarding_now = 0;
      if (!unmap.empty()) {
        lock.unlock();
        unmap.clear();
        lock.lock();
      }
      changed.notify_all();
    }
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      discard_waiting(lock);
      if (gone) break;
      if (warm.empty()) {
        idle = true;
        changed.wait(lock, [&] { return !to_discard.empty() || !warm.empty() || gone; });
        idle = false;
        continue;
      }
      // Warm blocks go back once the pool has been left alone for a while.
      const auto due = last_use + kCoolAfter;
      if (changed.wait_until(lock, due, [&] { return !to_discard.empty() || gone; })) continue;
      if (std::chrono::steady_clock::now() >= last_use + kCoolAfter) cool_locked();
    }
    running = false;
  }
};

BacklogPool::BacklogPool(ThreadStarter& threads) : threads_(threads), core_(std::make_shared<Core>()) {
  core_->warm.reserve(kWarmBytes / kBlockBytes);
}

BacklogPool::~BacklogPool() {
  std::lock_guard lock(core_->mu);
  core_->gone = true;
  core_->changed.notify_all();
}

BlockRef BacklogPool::take(Kind kind) {
  const std::size_t bytes = kind == Kind::Small ? kSmallBlockBytes : kBlockBytes;
  std::byte* block = nullptr;
  bool warm = false;
  {
    std::lock_guard lock(core_->mu);
    Core& c = *core_;
    c.last_use = std::chrono::steady_clock::now();
    auto& cold = c.cold[Core::size_index(bytes)];
    if (kind == Kind::Warm && !c.warm.empty()) {
      block = c.warm.back();
      c.warm.pop_back();
      --c.slab_of(block).warm;
      warm = true;
    } else if (!cold.empty()) {
      block = *cold.begin();
      cold.erase(cold.begin());
    }
    if (block != nullptr) {
      ++c.slab_of(block).lent;
      ++c.lent;
    }
  }
  if (block == nullptr) {
    // Mapped without the lock; its pages fault in as chunks are written.
    platform::Pages pages(kSlabBytes, platform::Pages::Backing::LazySmall);
    block = pages.data();
    std::lock_guard lock(core_->mu);
    Core& c = *core_;
    auto& cold = c.cold[Core::size_index(bytes)];
    c.slabs.emplace(block, Core::Slab{std::move(pages), bytes, 1, 0, 0});
    for (std::size_t at = bytes; at < kSlabBytes; at += bytes) cold.insert(block + at);
    ++c.lent;
  }
  try {
    return std::make_shared<BacklogBlock>(block, bytes, warm, shared_from_this());
  } catch (...) {
    give(block);
    throw;
  }
}

void BacklogPool::give(std::byte* data) {
  std::unique_lock lock(core_->mu);
  Core& c = *core_;
  c.last_use = std::chrono::steady_clock::now();
  Core::Slab& s = c.slab_of(data);
  --s.lent;
  --c.lent;
  if (s.block_bytes == kBlockBytes && !c.no_thread && c.warm.size() * kBlockBytes < kWarmBytes) {
    c.warm.push_back(data);
    ++s.warm;
    // The thread cools warm blocks once they sit unused: it needs to know
    // there are some, but is woken only from an idle wait (a stream at its
    // chunk bound gives a block back for each it takes).
    if (c.warm.size() == 1) {
      if (c.running) {
        if (c.idle) c.changed.notify_all();
      } else if (threads_.start([core = core_] { core->run(); })) {
        c.running = true;
      } else {
        c.no_thread = true;
        c.cool_locked();
        c.discard_waiting(lock);
      }
    }
    return;
  }
  ++s.discarding;
  c.to_discard.push_back(data);
  if (c.running) {
    c.changed.notify_all();
    return;
  }
  if (!c.no_thread && threads_.start([core = core_] { core->run(); })) {
    c.running = true;
    return;
  }
  c.no_thread = true;
  c.discard_waiting(lock);
}

BacklogPool::Counts BacklogPool::counts() const {
  std::lock_guard lock(core_->mu);
  return Counts{core_->lent, core_->warm.size(), core_->slabs.size()};
}

bool BacklogPool::slabs_decline_large_pages() const {
  std::lock_guard lock(core_->mu);
  return std::all_of(core_->slabs.begin(), core_->slabs.end(),
                     [](const auto& s) { return s.second.pages.declines_large_pages(); });
}

void BacklogPool::drain() {
  std::unique_lock lock(core_->mu);
  core_->changed.wait(lock, [&] { return core_->to_discard.empty() && core_->discarding_now == 0; });
}

void BacklogPool::cool_now() {
  {
    std::unique_lock lock(core_->mu);
    core_->cool_locked();
    if (core_->running) {
      core_->changed.notify_all();
    } else {
      core_->discard_waiting(lock);
    }
  }
  drain();
}

}  // namespace qel
