#include "daemon/nethost_state.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "daemon/msg.h"

namespace qel {

namespace nethost {

// ---- Push lanes -------------------------------------------------------------

namespace {

// The envelope around a chunk's base64 in its frame, at most: the length
// prefix, the kind, two 20-digit numbers and the punctuation.
constexpr std::size_t kChunkFrameOverhead = 160;  // bytes
// Queued items a lane's writer encodes into one write.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;  // bytes
// How long an idle lane's writer keeps its buffer for the next write.
constexpr std::chrono::seconds kKeepBufferFor{1};

}  // namespace

std::size_t LaneItem::encoded_bytes() const {
  return frame ? frame->size() : b64::encoded_size(chunk.bytes.size()) + kChunkFrameOverhead;
}

std::size_t LaneItem::charge() const { return frame ? frame->size() : sizeof(LaneItem); }

struct PushLane {
  explicit PushLane(ConnWriterPtr w) : writer(std::move(w)) {}
  ConnWriterPtr writer;
  std::condition_variable cv;
  // Guarded by PushLanes::mu_.
  std::deque<LaneItem> queue;
  std::size_t queued_bytes = 0;      // the charge() of every queued item
  std::size_t kept_alive_bytes = 0;  // blocks no backlog keeps that its chunks hold (BlockHold::charged)
  std::size_t holds = 0;             // subscriptions holding the lane
  bool broken = false;               // the connection failed or kept too much alive
};

Subscriber::Subscriber(std::shared_ptr<PushLanes> lanes, std::shared_ptr<PushLane> lane, ConnWriterPtr writer)
    : lanes_(std::move(lanes)), lane_(std::move(lane)), writer_(std::move(writer)) {}

Subscriber& Subscriber::operator=(Subscriber&& o) noexcept {
  if (this != &o) {
    release();
    lanes_ = std::move(o.lanes_);
    lane_ = std::move(o.lane_);
    writer_ = std::move(o.writer_);
  }
  return *this;
}

Subscriber::~Subscriber() { release(); }

void Subscriber::release() {
  if (lane_) lanes_->release(std::exchange(lane_, nullptr));
}

void Subscriber::push(const Envelope& env) const {
  std::vector<LaneItem> items;
  try {
    auto bytes = codec::encode_frame(env);
    if (!bytes) fatal(fmt::format("{} serializes", env.kind));
    items.resize(1);
    items[0].frame = std::make_shared<const std::string>(std::move(*bytes));
  } catch (const std::bad_alloc&) {
    fail();
    return;
  }
  offer(std::move(items));
}

void Subscriber::offer(std::vector<LaneItem> items) const {
  if (!items.empty()) lanes_->offer(*lane_, std::move(items));
}

void Subscriber::fail() const { lanes_->fail(*lane_); }

Subscriber PushLanes::acquire(const ConnWriterPtr& writer) {
  std::shared_ptr<PushLane> lane;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = lanes_[writer.get()];
    if (!slot) {
      slot = std::make_shared<PushLane>(writer);
      fresh = true;
    }
    ++slot->holds;
    lane = slot;
  }
  if (fresh) {
    auto started = threads_.start([self = shared_from_this(), lane] { self->writer_loop(lane); });
    if (!started) {
      {
        std::lock_guard lock(mu_);
        lane->broken = true;  // offers drop from now on
        auto it = lanes_.find(writer.get());
        if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
      }
      writer->shutdown();
    }
  }
  return Subscriber(shared_from_this(), std::move(lane), writer);
}

std::size_t PushLanes::live_lanes() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

std::optional<std::size_t> PushLanes::lane_charge(const ConnWriterPtr& writer) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(writer.get());
  if (it == lanes_.end() || it->second->broken) return std::nullopt;
  return it->second->queued_bytes + it->second->kept_alive_bytes;
}

void PushLanes::hold_locked(PushLane& lane, const BacklogBlock* block) {
  auto& holds = holds_[block];
  for (BlockHold& h : holds) {
    if (h.lane == &lane) {
      ++h.chunks;
      return;
    }
  }
  // A chunk is queued from its backlog, which keeps its block: nothing to
  // charge until the backlog lets the block go.
  holds.push_back(BlockHold{&lane, 1, 0});
}

void PushLanes::unhold_locked(PushLane& lane, const BacklogBlock* block) {
  auto it = holds_.find(block);
  if (it != holds_.end()) {
    auto& holds = it->second;
    for (auto h = holds.begin(); h != holds.end(); ++h) {
      if (h->lane != &lane) continue;
      if (--h->chunks == 0) {
        lane.kept_alive_bytes -= h->charged;
        holds.erase(h);
        if (holds.empty()) holds_.erase(it);
      }
      return;
    }
  }
  fatal("a push lane let go of a block it did not hold");
}

bool PushLanes::over_locked(const PushLane& lane) const {
  return lane.queued_bytes + lane.kept_alive_bytes > cap_bytes_;
}

void PushLanes::break_locked(PushLane& lane, std::deque<LaneItem>& dropped) {
  lane.broken = true;
  for (const LaneItem& i : lane.queue) {
    if (i.chunk.block) unhold_locked(lane, i.chunk.block.get());
  }
  dropped.swap(lane.queue);
  lane.queued_bytes = 0;
}

void PushLanes::offer(PushLane& lane, std::vector<LaneItem> items) {
  std::size_t bytes = 0;
  for (const LaneItem& i : items) bytes += i.charge();
  std::deque<LaneItem> dropped;  // freed after the lock
  bool broke = false;
  {
    std::lock_guard lock(mu_);
    if (lane.broken) return;  // the connection is ending; its client sees the end
    lane.queued_bytes += bytes;
    if (over_locked(lane)) {
      lane.queued_bytes -= bytes;
      break_locked(lane, dropped);
      broke = true;
    } else {
      try {
        for (LaneItem& i : items) {
          lane.queue.push_back(std::move(i));
          try {
            if (lane.queue.back().chunk.block) hold_locked(lane, lane.queue.back().chunk.block.get());
          } catch (...) {
            lane.queue.pop_back();
            throw;
          }
        }
      } catch (const std::bad_alloc&) {
        // Some of it queued, the rest not: the client must not see a gap.
        break_locked(lane, dropped);
        broke = true;
      }
    }
  }
  lane.cv.notify_one();
  // Only a shutdown here, never a write: it does not wait on the client.
  if (broke) lane.writer->shutdown();
}

void PushLanes::fail(PushLane& lane) {
  std::deque<LaneItem> dropped;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    if (lane.broken) return;
    break_locked(lane, dropped);
  }
  lane.cv.notify_one();
  lane.writer->shutdown();
}

void PushLanes::let_go(const BacklogBlock& block, std::size_t bytes) {
  std::deque<LaneItem> dropped;  // freed after the lock
  std::vector<ConnWriterPtr> shut;
  {
    std::lock_guard lock(mu_);
    auto it = holds_.find(&block);
    if (it == holds_.end()) return;
    std::vector<PushLane*> over;
    for (BlockHold& h : it->second) {
      if (h.charged != 0) continue;
      h.charged = bytes;
      h.lane->kept_alive_bytes += bytes;
      if (!h.lane->broken && over_locked(*h.lane)) over.push_back(h.lane);
    }
    // Breaking a lane lets go of its holds, this block's among them.
    for (PushLane* lane : over) {
      break_locked(*lane, dropped);
      lane->cv.notify_one();
      shut.push_back(lane->writer);
    }
  }
  for (const auto& w : shut) w->shutdown();
}

void PushLanes::release(const std::shared_ptr<PushLane>& lane) {
  {
    std::lock_guard lock(mu_);
    --lane->holds;
  }
  lane->cv.notify_one();
}

void PushLanes::writer_loop(std::shared_ptr<PushLane> lane) {
  std::vector<LaneItem> batch;
  // The frames of one write: kept while the lane is busy, for the next
  // batch, and let go once it has been idle a while, so that an idle
  // subscriber holds no buffer.
  std::string out;
  for (;;) {
    batch.clear();  // chunks written go back to their blocks, outside the lock
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return !lane->queue.empty() || lane->holds == 0; };
      if (out.capacity() > 0 && !lane->cv.wait_for(lock, kKeepBufferFor, ready)) {
        lock.unlock();
        out = std::string();
        continue;
      }
      lane->cv.wait(lock, ready);
      if (lane->queue.empty()) {
        // No holder and nothing left: the lane ends. A later subscription
        // of the same connection makes a new one.
        auto it = lanes_.find(lane->writer.get());
        if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
        return;
      }
      // The batch's chunks stay held, and charged, until written.
      std::size_t encoded = 0;
      while (!lane->queue.empty() && (batch.empty() || encoded < kWriteBatchBytes)) {
        encoded += lane->queue.front().encoded_bytes();
        lane->queued_bytes -= lane->queue.front().charge();
        batch.push_back(std::move(lane->queue.front()));
        lane->queue.pop_front();
      }
    }
    out.clear();
    for (const LaneItem& i : batch) {
      if (i.frame) {
        out += *i.frame;
      } else {
        msg::append_net_stream_data_frame(out, i.stream_id, i.chunk.seq, i.chunk.bytes);
      }
    }
    const bool written = lane->writer->write_encoded(out).has_value();
    std::deque<LaneItem> dropped;  // freed after the lock
    {
      std::lock_guard lock(mu_);
      for (const LaneItem& i : batch) {
        if (i.chunk.block) unhold_locked(*lane, i.chunk.block.get());
      }
      // The writer has shut the connection; its thread cleans up.
      if (!written) break_locked(*lane, dropped);
    }
  }
}

}  // namespace nethost

// ---- Presence and stream state ---------------------------------------------

void PresenceState::record(std::string_view kind, std::uint64_t conn_id, const std::string& remote_id_hex) {
  if (next_seq == UINT64_MAX) fatal("presence seq overflow");
  NetPresenceEvent ev{next_seq++, std::string(kind), conn_id, remote_id_hex};
  ring.push_back(ev);
  while (ring.size() > cap) ring.pop_front();
  if (subscriber) subscriber->push(msg::net_presence_envelope(ev));
}

std::optional<nethost::Subscriber> PresenceState::subscribe(nethost::Subscriber sub, std::uint64_t from_seq) {
  std::optional<nethost::Subscriber> old = std::exchange(subscriber, std::move(sub));
  for (const auto& ev : ring) {
    if (ev.seq >= from_seq) subscriber->push(msg::net_presence_envelope(ev));
  }
  return old;
}

std::optional<nethost::Subscriber> PresenceState::unsubscribe(const ConnWriterPtr& writer) {
  if (!subscriber || subscriber->writer() != writer) return std::nullopt;
  return std::exchange(subscriber, std::nullopt);
}

StreamState::StreamState(std::uint64_t id, BacklogBounds b) : stream_id(id), bounds(std::move(b)) {
  if (!bounds.pool) bounds.pool = std::make_shared<BacklogPool>();
}

StreamState::~StreamState() {
  const std::size_t held = held_bytes;
  // One by one, so that lanes still queuing its chunks are charged them.
  while (!backlog.empty()) (void)pop_oldest();
  if (!bounds.budget) return;
  bounds.budget->sub(bounds.holder, held);
  bounds.budget->leave(bounds.holder);
}

PushOutcome StreamState::push(std::span<const std::uint8_t> bytes) {
  if (next_seq == UINT64_MAX) fatal("stream seq overflow");
  if (bytes.size() > BacklogPool::kBlockBytes) fatal("a stream chunk larger than a backlog block");
  // The newest chunk's block takes the next while it has room.
  BacklogBlock* last = backlog.empty() ? nullptr : backlog.back().block.get();
  BlockRef block;
  try {
    if (!bytes.empty()) {
      if (last != nullptr && last->room() >= bytes.size()) {
        block = backlog.back().block;
      } else if (last == nullptr) {
        // A stream's first block holds what its first chunk needs.
        block = bounds.pool->take(bytes.size() <= BacklogPool::kSmallBlockBytes ? BacklogPool::Kind::Small
                                                                                : BacklogPool::Kind::Cold);
      } else {
        // A stream that filled a full block is likely to fill the next.
        block = bounds.pool->take(last->size() == BacklogPool::kBlockBytes ? BacklogPool::Kind::Warm
                                                                           : BacklogPool::Kind::Cold);
      }
    }
    backlog.push_back(ChunkRef{next_seq, {}, block});
  } catch (const std::bad_alloc&) {
    return PushOutcome::NoMemory;  // a block taken for it goes back with `block`
  }
  ++next_seq;
  ChunkRef& chunk = backlog.back();
  std::size_t added = 0;
  if (block) {
    const std::size_t before = block.get() == last ? last->resident() : 0;
    chunk.bytes = block->append(std::as_bytes(bytes));
    added = block->resident() - before;
  }
  held_bytes += added;
  if (subscriber) subscriber->push_chunks(stream_id, std::prev(backlog.end()), backlog.end());
  std::size_t removed = 0;
  while (backlog.size() > bounds.chunks) removed += pop_oldest();
  const bool over = bounds.budget && bounds.budget->charge(bounds.holder, added, removed);
  return over ? PushOutcome::OverBudget : PushOutcome::Kept;
}

std::size_t StreamState::pop_oldest() {
  ChunkRef gone = std::move(backlog.front());
  backlog.pop_front();
  // Blocks hold consecutive chunks: the block goes with its last one.
  if (!gone.block || (!backlog.empty() && backlog.front().block == gone.block)) return 0;
  const std::size_t n = gone.block->resident();
  held_bytes -= n;
  // Nothing but a lane can hold it besides `gone`, and none can take it
  // from now on: the lanes that do keep it alive alone.
  if (gone.block.use_count() > 1) {
    for (const auto& lanes : lanes_) lanes->let_go(*gone.block, n);
  }
  return n;
}

bool StreamState::drop_oldest() {
  if (backlog.empty()) return false;
  const std::size_t n = pop_oldest();
  if (bounds.budget) bounds.budget->sub(bounds.holder, n);
  return true;
}

void StreamState::finish() {
  finished = true;
  if (subscriber) subscriber->push(msg::net_stream_eof_envelope(stream_id, next_seq));
}

std::optional<nethost::Subscriber> StreamState::subscribe(nethost::Subscriber sub, std::uint64_t from_seq) {
  if (std::find(lanes_.begin(), lanes_.end(), sub.lanes()) == lanes_.end()) lanes_.push_back(sub.lanes());
  std::optional<nethost::Subscriber> old = std::exchange(subscriber, std::move(sub));
  // Seqs are consecutive: the replay starts at an index. Queued by
  // reference, it is encoded by the lane's writer, after this lock.
  std::size_t skip = 0;
  if (!backlog.empty() && from_seq > backlog.front().seq) {
    skip = static_cast<std::size_t>(std::min<std::uint64_t>(from_seq - backlog.front().seq, backlog.size()));
  }
  subscriber->push_chunks(stream_id, backlog.begin() + static_cast<std::ptrdiff_t>(skip), backlog.end());
  if (finished) subscriber->push(msg::net_stream_eof_envelope(stream_id, next_seq));
  return old;
}

std::optional<nethost::Subscriber> StreamState::unsubscribe(const ConnWriterPtr& writer) {
  if (!subscriber || subscriber->writer() != writer) return std::nullopt;
  return std::exchange(subscriber, std::nullopt);
}

std::shared_ptr<SharedStreamState> make_stream_state(std::uint64_t id, BacklogBounds bounds) {
  auto budget = bounds.budget;
  auto holder = bounds.holder;
  auto state = std::make_shared<SharedStreamState>(id, std::move(bounds));
  if (budget) budget->enroll(holder, state);
  return state;
}

// ---- The host-wide budget ----------------------------------------------------

void BacklogBudget::enroll(const BacklogHolder& h, std::weak_ptr<SharedStreamState> state) {
  std::lock_guard lock(mu_);
  peers_[h.peer].conns[h.conn].streams[h.stream].state = std::move(state);
}

void BacklogBudget::leave(const BacklogHolder& h) {
  std::lock_guard lock(mu_);
  auto p = peers_.find(h.peer);
  if (p == peers_.end()) return;
  auto c = p->second.conns.find(h.conn);
  if (c == p->second.conns.end()) return;
  c->second.streams.erase(h.stream);
  if (c->second.streams.empty()) p->second.conns.erase(c);
  if (p->second.conns.empty()) peers_.erase(p);
}

bool BacklogBudget::charge(const BacklogHolder& h, std::size_t added, std::size_t removed) {
  std::lock_guard lock(mu_);
  auto& peer = peers_[h.peer];
  auto& conn = peer.conns[h.conn];
  peer.bytes += added;
  conn.bytes += added;
  conn.streams[h.stream].bytes += added;
  held_ += added;
  sub_locked(h, removed);
  return held_ > budget_;
}

void BacklogBudget::sub(const BacklogHolder& h, std::size_t bytes) {
  std::lock_guard lock(mu_);
  sub_locked(h, bytes);
}

void BacklogBudget::sub_locked(const BacklogHolder& h, std::size_t bytes) {
  if (bytes == 0) return;
  auto p = peers_.find(h.peer);
  if (p == peers_.end()) fatal("backlog bytes taken off a holder the budget does not know");
  auto c = p->second.conns.find(h.conn);
  if (c == p->second.conns.end()) fatal("backlog bytes taken off a holder the budget does not know");
  auto st = c->second.streams.find(h.stream);
  if (st == c->second.streams.end() || st->second.bytes < bytes) fatal("backlog bytes taken off twice");
  st->second.bytes -= bytes;
  c->second.bytes -= bytes;
  p->second.bytes -= bytes;
  held_ -= bytes;
}

std::size_t BacklogBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::shared_ptr<SharedStreamState> BacklogBudget::largest_locked() const {
  auto most = [](const auto& map) {
    auto best = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.bytes > 0 && (best == map.end() || it->second.bytes > best->second.bytes)) best = it;
    }
    return best;
  };
  auto p = most(peers_);
  if (p == peers_.end()) return nullptr;
  auto c = most(p->second.conns);
  if (c == p->second.conns.end()) return nullptr;
  auto st = most(c->second.streams);
  if (st == c->second.streams.end()) return nullptr;
  return st->second.state.lock();
}

void BacklogBudget::trim() {
  for (;;) {
    std::shared_ptr<SharedStreamState> victim;
    {
      std::lock_guard lock(mu_);
      if (held_ <= budget_) return;
      victim = largest_locked();
    }
    // None to be had: the largest holder is going, and its bytes with it.
    if (!victim) return;
    std::lock_guard lock(victim->mu);
    (void)victim->state.drop_oldest();
  }
}

NetHostShared::NetHostShared(asio::any_io_executor executor, std::size_t presence_cap,
                             std::uint64_t first_presence_seq, NetHostLimits l)
    : ex(std::move(executor)),
      limits(l),
      budget(std::make_shared<BacklogBudget>(l.backlog_budget)),
      lanes(std::make_shared<nethost::PushLanes>(l.push_lane_bytes)) {
  presence.cap = presence_cap;
  presence.next_seq = first_presence_seq;
}

}  // namespace qel
