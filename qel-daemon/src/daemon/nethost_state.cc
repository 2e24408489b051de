#include "daemon/nethost_state.h"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "daemon/codec.h"
#include "daemon/msg.h"

namespace qel {

namespace nethost {

// ---- Push lanes -------------------------------------------------------------

struct PushLane {
  explicit PushLane(ConnWriterPtr w) : writer(std::move(w)) {}
  ConnWriterPtr writer;
  std::condition_variable cv;
  // Guarded by PushLanes::mu_.
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queued_bytes = 0;
  std::size_t holds = 0;  // subscriptions holding the lane
  bool broken = false;    // the connection failed or fell too far behind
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
  auto bytes = codec::encode_frame(env);
  if (!bytes) fatal(fmt::format("{} serializes", env.kind));
  push_frame(std::move(*bytes));
}

void Subscriber::push_frame(std::string frame) const {
  lanes_->offer(*lane_, std::make_shared<const std::string>(std::move(frame)));
}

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

void PushLanes::offer(PushLane& lane, std::shared_ptr<const std::string> frame) {
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (lane.broken) return;  // the connection is ending; its client sees the end
    if (lane.queued_bytes + frame->size() > cap_bytes_) {
      lane.broken = true;
      lane.queue.clear();
      lane.queued_bytes = 0;
      overflow = true;
    } else {
      lane.queued_bytes += frame->size();
      lane.queue.push_back(std::move(frame));
    }
  }
  lane.cv.notify_one();
  // Only a shutdown here, never a write: it does not wait on the client.
  if (overflow) lane.writer->shutdown();
}

void PushLanes::release(const std::shared_ptr<PushLane>& lane) {
  {
    std::lock_guard lock(mu_);
    --lane->holds;
  }
  lane->cv.notify_one();
}

void PushLanes::writer_loop(std::shared_ptr<PushLane> lane) {
  for (;;) {
    std::shared_ptr<const std::string> frame;
    {
      std::unique_lock lock(mu_);
      lane->cv.wait(lock, [&] { return !lane->queue.empty() || lane->holds == 0; });
      if (lane->queue.empty()) {
        // No holder and nothing left: the lane ends. A later subscription
        // of the same connection makes a new one.
        auto it = lanes_.find(lane->writer.get());
        if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
        return;
      }
      frame = std::move(lane->queue.front());
      lane->queue.pop_front();
      lane->queued_bytes -= frame->size();
    }
    if (!lane->writer->write_encoded(*frame)) {
      // The writer has shut the connection; its thread cleans up.
      std::lock_guard lock(mu_);
      lane->broken = true;
      lane->queue.clear();
      lane->queued_bytes = 0;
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

StreamState::~StreamState() {
  if (!bounds.budget) return;
  bounds.budget->sub(bounds.holder, backlog_bytes);
  bounds.budget->leave(bounds.holder);
  std::vector<std::vector<std::uint8_t>> chunks;
  chunks.reserve(backlog.size());
  for (auto& [seq, bytes] : backlog) chunks.push_back(std::move(bytes));
  bounds.budget->let_go(std::move(chunks));
}

bool StreamState::push(std::vector<std::uint8_t> bytes) {
  if (next_seq == UINT64_MAX) fatal("stream seq overflow");
  const std::uint64_t seq = next_seq++;
  const std::size_t size = bytes.size();
  // Encoded before the chunk moves into the backlog, where it may be dropped.
  std::string frame;
  if (subscriber) msg::append_net_stream_data_frame(frame, stream_id, seq, std::as_bytes(std::span(bytes)));
  // The budget counts sizes: a chunk with much spare room is tightened
  // before it is kept (reads come tight; a pipe's joined writes may not).
  if (bytes.capacity() > 2 * size) bytes.shrink_to_fit();
  backlog.emplace_back(seq, std::move(bytes));
  backlog_bytes += size;
  std::size_t dropped = 0;
  while (backlog.size() > cap) {
    dropped += backlog.front().second.size();
    backlog.pop_front();
  }
  backlog_bytes -= dropped;
  if (subscriber) subscriber->push_frame(std::move(frame));
  return bounds.budget && bounds.budget->charge(bounds.holder, size, dropped);
}

bool StreamState::drop_oldest() {
  if (backlog.empty()) return false;
  const std::size_t n = backlog.front().second.size();
  backlog.pop_front();
  backlog_bytes -= n;
  if (bounds.budget) bounds.budget->sub(bounds.holder, n);
  return true;
}

void StreamState::push_data(std::uint64_t seq, std::span<const std::uint8_t> bytes) const {
  std::string frame;
  msg::append_net_stream_data_frame(frame, stream_id, seq, std::as_bytes(bytes));
  subscriber->push_frame(std::move(frame));
}

void StreamState::finish() {
  finished = true;
  if (subscriber) subscriber->push(msg::net_stream_eof_envelope(stream_id, next_seq));
}

std::optional<nethost::Subscriber> StreamState::subscribe(nethost::Subscriber sub, std::uint64_t from_seq) {
  std::optional<nethost::Subscriber> old = std::exchange(subscriber, std::move(sub));
  for (const auto& [seq, bytes] : backlog) {
    if (seq >= from_seq) {
      push_data(seq, bytes);
    }
  }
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
      budget(std::make_shared<BacklogBudget>(l.backlog_budget)) {
  presence.cap = presence_cap;
  presence.next_seq = first_presence_seq;
}

}  // namespace qel
