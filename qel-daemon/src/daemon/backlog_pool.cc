#include "daemon/backlog_pool.h"

#include <unistd.h>

#include <algorithm>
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

BacklogBlock::BacklogBlock(std::byte* data, bool warm, std::shared_ptr<BacklogPool> pool)
    : data_(data), warm_(warm), pool_(std::move(pool)) {}

BacklogBlock::~BacklogBlock() { pool_->give(data_); }

std::size_t BacklogBlock::room() const { return BacklogPool::kBlockBytes - used_; }

std::span<const std::byte> BacklogBlock::append(std::span<const std::byte> bytes) {
  if (bytes.size() > room()) fatal("a chunk appended past its backlog block's room");
  std::byte* at = data_ + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {at, bytes.size()};
}

std::size_t BacklogBlock::resident() const {
  if (warm_) return BacklogPool::kBlockBytes;
  const std::size_t page = page_bytes();
  return (used_ + page - 1) / page * page;
}

// ---- The pool --------------------------------------------------------------------

struct BacklogPool::Core {
  struct Slab {
    platform::Pages pages;
    std::size_t lent = 0;
    std::size_t warm = 0;
    std::size_t going = 0;
    bool empty() const { return lent == 0 && warm == 0 && going == 0; }
  };

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<const std::byte*, Slab> slabs;  // by address
  // Free blocks: faulted in (the last given is taken first); handed back
  // (the lowest first, so that the highest slabs empty); and waiting for the
  // thread to hand them back.
  std::vector<std::byte*> warm;
  std::set<std::byte*> cold;
  std::vector<std::byte*> going;
  std::size_t in_hand = 0;  // blocks the thread is handing back
  std::size_t lent = 0;
  std::chrono::steady_clock::time_point last_use = std::chrono::steady_clock::now();
  bool running = false;    // the thread is up
  bool idle = false;       // it waits with no warm block to cool: a give wakes it
  bool no_thread = false;  // none could be had: givers do its work
  bool gone = false;       // the pool is gone; the thread ends once idle

  Slab& slab_of(const std::byte* p) { return std::prev(slabs.upper_bound(p))->second; }

  // One call per run of adjacent blocks: each call interrupts every CPU
  // the process runs on.
  static void hand_back(std::vector<std::byte*> blocks) {
    std::sort(blocks.begin(), blocks.end());
    for (std::size_t i = 0; i < blocks.size();) {
      std::size_t j = i + 1;
      while (j < blocks.size() && blocks[j] == blocks[j - 1] + kBlockBytes) ++j;
      platform::discard_pages_within(blocks[i], (j - i) * kBlockBytes);
      i = j;
    }
  }

  // Blocks handed back become free for the taking; a slab left with no
  // block in use goes into `unmap` unless it is one of the spares.
  void settle(const std::vector<std::byte*>& blocks, std::vector<platform::Pages>& unmap) {
    for (std::byte* p : blocks) {
      --slab_of(p).going;
      cold.insert(p);
    }
    std::size_t empty = 0;
    for (auto it = slabs.rbegin(); it != slabs.rend();) {
      if (!it->second.empty() || ++empty <= kSpareSlabs) {
        ++it;
        continue;
      }
      std::byte* base = it->second.pages.data();
      for (std::size_t i = 0; i < kBlocksPerSlab; ++i) cold.erase(base + i * kBlockBytes);
      unmap.push_back(std::move(it->second.pages));
      it = std::make_reverse_iterator(slabs.erase(std::prev(it.base())));
    }
  }

  // Every warm block joins those to be handed back.
  void cool_locked() {
    for (std::byte* p : warm) {
      Slab& s = slab_of(p);
      --s.warm;
      ++s.going;
      going.push_back(p);
    }
    warm.clear();
  }

  // Hands back what waits to go, on the calling thread; `lock` holds mu.
  void work(std::unique_lock<std::mutex>& lock) {
    while (!going.empty()) {
      std::vector<std::byte*> batch = std::exchange(going, {});
      in_hand = batch.size();
      lock.unlock();
      hand_back(batch);
      lock.lock();
      std::vector<platform::Pages> unmap;
      settle(batch, unmap);
      in_hand = 0;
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
      work(lock);
      if (gone) break;
      if (warm.empty()) {
        idle = true;
        changed.wait(lock, [&] { return !going.empty() || !warm.empty() || gone; });
        idle = false;
        continue;
      }
      // Warm blocks go back once the pool has been left alone for a while.
      const auto due = last_use + kCoolAfter;
      if (changed.wait_until(lock, due, [&] { return !going.empty() || gone; })) continue;
      if (std::chrono::steady_clock::now() >= last_use + kCoolAfter) cool_locked();
    }
    running = false;
  }
};

BacklogPool::BacklogPool(ThreadStarter& threads) : threads_(threads), core_(std::make_shared<Core>()) {}

BacklogPool::~BacklogPool() {
  std::lock_guard lock(core_->mu);
  core_->gone = true;
  core_->changed.notify_all();
}

BlockRef BacklogPool::take(bool warm) {
  {
    std::lock_guard lock(core_->mu);
    Core& c = *core_;
    c.last_use = std::chrono::steady_clock::now();
    if (warm && !c.warm.empty()) {
      std::byte* p = c.warm.back();
      c.warm.pop_back();
      Core::Slab& s = c.slab_of(p);
      --s.warm;
      ++s.lent;
      ++c.lent;
      return std::make_shared<BacklogBlock>(p, true, shared_from_this());
    }
    if (!c.cold.empty()) {
      std::byte* p = *c.cold.begin();
      c.cold.erase(c.cold.begin());
      ++c.slab_of(p).lent;
      ++c.lent;
      return std::make_shared<BacklogBlock>(p, false, shared_from_this());
    }
  }
  // Mapped without the lock; its pages fault in as chunks are written.
  platform::Pages pages(kSlabBytes);
  std::byte* base = pages.data();
  {
    std::lock_guard lock(core_->mu);
    Core& c = *core_;
    c.slabs.emplace(base, Core::Slab{std::move(pages), 1, 0, 0});
    for (std::size_t i = 1; i < kBlocksPerSlab; ++i) c.cold.insert(base + i * kBlockBytes);
    ++c.lent;
  }
  return std::make_shared<BacklogBlock>(base, false, shared_from_this());
}

void BacklogPool::give(std::byte* data) {
  std::unique_lock lock(core_->mu);
  Core& c = *core_;
  c.last_use = std::chrono::steady_clock::now();
  Core::Slab& s = c.slab_of(data);
  --s.lent;
  --c.lent;
  if (!c.no_thread && c.warm.size() * kBlockBytes < kWarmBytes) {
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
        c.work(lock);
      }
    }
    return;
  }
  ++s.going;
  c.going.push_back(data);
  if (c.running) {
    c.changed.notify_all();
    return;
  }
  if (!c.no_thread && threads_.start([core = core_] { core->run(); })) {
    c.running = true;
    return;
  }
  c.no_thread = true;
  c.work(lock);
}

BacklogPool::Counts BacklogPool::counts() const {
  std::lock_guard lock(core_->mu);
  return Counts{core_->lent, core_->warm.size(), core_->slabs.size()};
}

void BacklogPool::drain() {
  std::unique_lock lock(core_->mu);
  core_->changed.wait(lock, [&] { return core_->going.empty() && core_->in_hand == 0; });
}

void BacklogPool::cool_now() {
  {
    std::unique_lock lock(core_->mu);
    core_->cool_locked();
    if (core_->running) {
      core_->changed.notify_all();
    } else {
      core_->work(lock);
    }
  }
  drain();
}

}  // namespace qel
