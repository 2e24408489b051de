/*
 * Fans out a terminal session's output chunks to at most one controller and a capped set of
 * viewers, each fed by its own writer thread through a bounded queue. Each chunk is numbered and
 * kept in an OutputRing whose byte blocks snapshots can share. It is then encoded once and offered
 * to every subscriber: a viewer whose queue refuses is evicted, while a controller that falls
 * behind is skipped and dropped only after a stall limit or a closed queue. A new subscriber gets
 * a ring snapshot from its requested seq, which its writer thread replays before taking live
 * frames. A controller epoch counter shared with writer threads lets stale replays and late clears
 * see that a newer controller has taken over, and resume_seq records how far the controller has
 * received output.
 */
#include "daemon/session.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "daemon/msg.h"
#include "proto/thread.h"
#include "term/reader.h"

namespace qel {
namespace {

// Aborts through fatal rather than wrapping to zero, so counters built on it never repeat a value.
std::uint64_t checked_next(std::uint64_t v, const char* what) {
  if (v == std::numeric_limits<std::uint64_t>::max()) fatal(std::string(what) + " overflow");
  return v + 1;
}

}  // namespace

std::string too_many_writers_text() {
  return fmt::format("too many subscriptions on this connection (at most {})", kMaxWritersPerConnection);
}

namespace broker {

// Serializes an envelope once into an immutable shared buffer that many queues can hold; a
// serialization failure is fatal, with record named in the message.
EncodedFrame encode_once(const Envelope& env, const char* record) {
  auto bytes = codec::encode_frame(env);
  if (!bytes) fatal(std::string(record) + " serializes");
  return std::make_shared<const std::string>(std::move(*bytes));
}

// Raises resume_seq to seq + 1 but never lowers it: the weak CAS reloads current on failure, and
// the loop stops once another thread has stored something at least as high. Example: at 5 with seq
// 9 it becomes 10; at 12 with seq 9 it stays 12.
void advance_resume_seq(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  const std::uint64_t next = checked_next(seq, "resume_seq");
  std::uint64_t current = resume_seq.load(std::memory_order_acquire);
  while (current < next &&
         !resume_seq.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
  }
}

// Advances only when resume_seq is exactly seq, so it stays at the first seq the controller
// missed. Example: at 7, seq 7 gives 8; then seq 9 (8 was skipped while the queue was full) leaves
// it at 8.
void bump_resume_seq(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq) {
  const std::uint64_t next = checked_next(seq, "resume_seq");
  std::uint64_t expected = seq;
  resume_seq.compare_exchange_strong(expected, next, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

namespace {

// Encodes snapshot entries from `next` on into `out`, as many as fit one
// replay batch; returns the seq of the last one taken.
std::uint64_t encode_batch(std::uint64_t session_id, const RingSnapshot& snapshot, std::size_t& next,
                           std::string& out) {
  out.clear();
  // Room for a whole batch at once (the last frame may pass the mark by one
  // chunk's frame): growing by doubling would copy it and touch about twice
  // its pages, fresh ones in a new writer thread's heap.
  out.reserve(kReplayBatchBytes + b64::encoded_size(reader::kChunkBytes) + 256);
  std::uint64_t last = 0;
  // The frame that crosses kReplayBatchBytes is still taken, so a batch holds at least one frame
  // while entries remain and the caller's loop always advances.
  while (next < snapshot.entries.size() && out.size() < kReplayBatchBytes) {
    const RingEntry& e = snapshot.entries[next++];
    msg::append_output_frame(out, session_id, e.seq, e.bytes);
    last = e.seq;
  }
  // last stays 0 only if nothing was taken, which both callers' loop conditions rule out.
  return last;
}

}  // namespace

void controller_writer_thread(std::uint64_t session_id, ConnWriterPtr conn, RingSnapshot snapshot,
                              std::shared_ptr<ControllerQueue> rx,
                              std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                              std::uint64_t epoch,
                              std::shared_ptr<std::atomic<std::uint64_t>> controller_epoch) {
  // Replay stops as soon as a newer controller owns the session.
  bool alive = true;
  // Replay goes out in batches of whole frames. The epoch is checked inside
  // the connection's turn: a successor attached on the same connection
  // cannot have a stale replayed frame slip in after its own.
  std::string frame;
  for (std::size_t next = 0; next < snapshot.entries.size();) {
    const std::uint64_t last = encode_batch(session_id, snapshot, next, frame);
    auto wrote = conn->write_encoded_if(frame, [&] {
      return controller_epoch->load(std::memory_order_acquire) == epoch;
    });
    // Either a failed write or a refused epoch check ends replay and skips the live phase
    // entirely.
    if (!wrote || !*wrote) {
      alive = false;
      break;
    }
    // resume_seq moves only after a batch is written, to one past that batch's last seq.
    advance_resume_seq(*resume_seq, last);
  }
  // Dropping the snapshot releases its block references so the ring can free or reuse them;
  // assigning a fresh string frees the batch buffer's capacity, which clear would keep.
  snapshot = {};
  frame = std::string();
  // Live: every queued item at once, in one gathered write.
  std::vector<ControllerMsg> items;
  std::vector<std::string_view> frames;
  // recv_many fills items with up to kWriteBatchFrames queued messages; the loop ends when it
  // returns false or a write fails.
  while (alive && rx->recv_many(items, kWriteBatchFrames)) {
    frames.clear();
    for (const auto& m : items) frames.push_back(*m.frame);
    if (!conn->write_encoded_batch(frames)) break;
    for (const auto& m : items) {
      // Only output items carry seqs; displaced-notice frames are written but leave resume_seq
      // alone.
      if (m.kind == ControllerMsg::Kind::Output) bump_resume_seq(*resume_seq, m.seq);
    }
    items.clear();
  }
  // The next chunk sees the queue closed and clears this controller.
  rx->close();
}

void viewer_writer_thread(std::shared_ptr<ViewerQueue> rx, ConnWriterPtr conn,
                          std::uint64_t session_id, EncodedFrame size_frame, RingSnapshot backlog,
                          std::shared_ptr<std::atomic<bool>> evicted) {
  // Closing the queue makes on_output's next try_send to this viewer fail, which evicts it.
  auto finish = [&] { rx->close(); };
  // The size frame goes ahead of any replayed output.
  if (!conn->write_encoded(*size_frame)) return finish();
  std::string frame;
  for (std::size_t next = 0; next < backlog.entries.size();) {
    // The returned seq is ignored: viewers keep no resume_seq.
    encode_batch(session_id, backlog, next, frame);
    if (!conn->write_encoded(frame)) return finish();
  }
  backlog = {};
  frame = std::string();
  std::vector<EncodedFrame> items;
  std::vector<std::string_view> frames;
  while (rx->recv_many(items, kWriteBatchFrames)) {
    frames.clear();
    for (const auto& f : items) frames.push_back(*f);
    if (!conn->write_encoded_batch(frames)) return finish();
    items.clear();
  }
  // Reached once the session has closed the queue; the flag tells eviction apart from other
  // removals such as detach_conn, and only eviction sends a notice.
  if (evicted->load(std::memory_order_acquire)) {
    (void)conn->write_frame(msg::viewer_evicted_envelope(session_id));
  }
}

// Two separate locks: the verdict carries the epoch on_output saw, so a controller installed
// between them is not cleared.
void on_surface_output(SharedSession& session, std::span<const std::byte> chunk, Wake wake) {
  auto verdict = session.lock()->on_output(chunk, wake);
  if (verdict.drop_controller) session.lock()->clear_controller_if_epoch(verdict.epoch);
}

// more == true means further chunks follow at once, so wakes are deferred with Wake::Later; the
// final chunk wakes writers now.
OutputSink output_sink(std::shared_ptr<SharedSession> session) {
  return [session = std::move(session)](std::span<const std::byte> chunk, bool more) {
    on_surface_output(*session, chunk, more ? Wake::Later : Wake::Now);
  };
}

OutputRelease output_release(std::shared_ptr<SharedSession> session) {
  // Wakes every writer so chunks queued with Wake::Later are not left waiting.
  return [session = std::move(session)] { session->lock()->wake_writers(); };
}

}  // namespace broker

// ---- OutputRing ----

OutputRing::Slot& OutputRing::at(std::size_t i) {
  // Maps logical index i (0 = oldest) onto the raw slot pages. Example: cap_ 4, head_ 3, i 2 gives
  // slot 1.
  return reinterpret_cast<Slot*>(slots_.data())[(head_ + i) % cap_];
}

const OutputRing::Slot& OutputRing::at(std::size_t i) const {
  return reinterpret_cast<const Slot*>(slots_.data())[(head_ + i) % cap_];
}

void OutputRing::push(std::uint64_t seq, std::span<const std::byte> chunk) {
  // A zero-capacity ring keeps nothing; slot pages are allocated only on the first push.
  if (cap_ == 0) return;
  if (slots_.data() == nullptr) slots_ = platform::Pages(cap_ * sizeof(Slot));
  // A chunk never spans blocks: when the last block lacks room, the spare or a new block is
  // appended.
  if (blocks_.empty() || blocks_.back()->size() - blocks_.back()->used < chunk.size()) {
    std::shared_ptr<RingBlock> block = std::move(spare_);
    // A spare smaller than the chunk is discarded and its bytes leave block_bytes_, which counts
    // the held blocks plus the spare.
    if (!block || block->size() < chunk.size()) {
      if (block) block_bytes_ -= block->size();
      block = new_block(chunk.size());
    }
    block->used = 0;
    block->live = 0;
    blocks_.push_back(std::move(block));
  }
  RingBlock& block = *blocks_.back();
  std::byte* to = block.data() + block.used;
  std::copy(chunk.begin(), chunk.end(), to);
  block.used += chunk.size();
  ++block.live;
  // Dropping after the copy leaves at(count_) naming the vacated slot. Example: cap_ 3, head_ 0,
  // full: the drop gives head_ 1, count_ 2, and at(2) is slot 0.
  if (count_ == cap_) drop_oldest();
  std::construct_at(&at(count_), Slot{seq, &block, std::span<const std::byte>(to, chunk.size())});
  ++count_;
}

void OutputRing::drop_oldest() {
  // live counts the slots still pointing into a block; a block at zero is released once it reaches
  // the front.
  --at(0).block->live;
  head_ = (head_ + 1) % cap_;
  --count_;
  // Blocks empty in order; the last one keeps taking chunks.
  while (blocks_.size() > 1 && blocks_.front()->live == 0) {
    std::shared_ptr<RingBlock> gone = std::move(blocks_.front());
    blocks_.pop_front();
    // A block a snapshot may still read is left to it; others are reused.
    if (gone->shared) {
      block_bytes_ -= gone->size();
    } else {
      // The earlier spare is let go and its bytes uncounted, so at most one spare is kept.
      if (spare_) block_bytes_ -= spare_->size();
      spare_ = std::move(gone);
    }
  }
}

std::shared_ptr<RingBlock> OutputRing::new_block(std::size_t at_least) {
  // Once the ring holds kLargeFrom bytes, new blocks are kLargeBytes; a chunk larger than either
  // gets a block of exactly its size.
  const std::size_t want = block_bytes_ >= RingBlock::kLargeFrom ? RingBlock::kLargeBytes : RingBlock::kBytes;
  const std::size_t bytes = std::max(want, at_least);
  // Only a ring's first block faults in as it fills.
  const bool filled = block_bytes_ > 0;
  // With a pool the memory is taken from it and the pool is also handed to the block; otherwise
  // pages are obtained directly.
  auto block = std::make_shared<RingBlock>(
      pool_ ? pool_->take(bytes, filled) : RingBlockMemory{ring_pages(bytes, filled)}, pool_);
  // Counted here so the next call's size choice and filled test see the new total.
  block_bytes_ += bytes;
  return block;
}

std::optional<std::uint64_t> OutputRing::first_seq() const {
  // An empty ring has no first seq.
  if (count_ == 0) return std::nullopt;
  return at(0).seq;
}

RingSnapshot OutputRing::since(std::uint64_t from_seq) {
  RingSnapshot snap;
  if (count_ == 0) return snap;
  // Seqs are consecutive, so the start is an index.
  const std::uint64_t first = at(0).seq;
  // Example: seqs 100..149 held; from_seq 120 gives skip 20, from_seq 90 gives 0, and from_seq 200
  // clamps to 50, an empty snapshot.
  const std::size_t skip =
      from_seq <= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(from_seq - first, count_));
  if (skip == count_) return snap;
  snap.entries.reserve(count_ - skip);
  // Entries are spans into the ring's blocks, not copies; they stay valid only through the block
  // references taken below.
  for (std::size_t i = skip; i < count_; ++i) {
    const Slot& slot = at(i);
    snap.entries.push_back(RingEntry{slot.seq, slot.bytes});
  }
  // The blocks from the first entry's on: the snapshot keeps them, and the
  // ring never rewrites them.
  const RingBlock* from = at(skip).block;
  bool in = false;
  for (const auto& block : blocks_) {
    in = in || block.get() == from;
    if (!in) continue;
    // A shared block is never made the spare by drop_oldest, so its bytes are not overwritten
    // while this snapshot may read them.
    block->shared = true;
    snap.blocks.push_back(block);
  }
  return snap;
}

// ---- queue items and slots ----

ControllerMsg ControllerMsg::make_frame(const Envelope& env) {
  // Seq 0 is never read: the controller writer bumps resume_seq only for Output items.
  return ControllerMsg{Kind::Frame, broker::encode_once(env, "DisplacedEvent"), 0};
}

// last_progress starts at attach, so the stall limit counts from then until the first accepted
// chunk.
Controller::Controller(std::shared_ptr<ControllerQueue> tx_, ConnWriterPtr writer_,
                       std::optional<std::string> by_, Clock::time_point now)
    : tx(std::move(tx_)), writer(std::move(writer_)), by(std::move(by_)), last_progress(now) {}

Controller::~Controller() {
  // Closing the queue is how resetting or replacing controller_ reaches the writer thread.
  if (tx) tx->close();
}

Viewer::Viewer(std::shared_ptr<ViewerQueue> tx_, ConnWriterPtr writer_,
               std::shared_ptr<std::atomic<bool>> evicted_)
    : tx(std::move(tx_)), writer(std::move(writer_)), evicted(std::move(evicted_)) {}

Viewer::~Viewer() {
  // Erasing a viewer from viewers_ closes its queue through here, which evict and detach_conn rely
  // on.
  if (tx) tx->close();
}

// ---- Session ----

Session::Session(std::uint64_t session_id, std::size_t ring_cap, std::string endpoint,
                 std::uint16_t rows, std::uint16_t cols, const Clock& clock,
                 InfoPublisher& publisher, ThreadStarter& threads, std::shared_ptr<RingPool> ring_pool)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      ring_(ring_cap, std::move(ring_pool)),
      controller_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(&clock),
      publisher_(&publisher),
      threads_(&threads) {}

// A writer sleeps only once its queue is empty, and at most kMoreInARow
// chunks then wait behind it unwoken: never enough to fill its queue, so a
// chunk that would wake it is always taken.
static_assert(reader::kMoreInARow < kViewerQueueFrames && reader::kMoreInARow < kControllerQueueFrames);

Session::OutputVerdict Session::on_output(std::span<const std::byte> chunk, Wake wake) {
  // The seq is taken before the increment and stored in the ring whether or not anyone is
  // subscribed, so later snapshots can replay it.
  const std::uint64_t seq = next_seq_;
  next_seq_ = checked_next(next_seq_, "next_seq");

  ring_.push(seq, chunk);
  // One event, encoded once straight from the bytes and only when someone is
  // there to get it, shared by every subscriber.
  EncodedFrame frame;
  // With no subscribers frame stays null and nothing is sent.
  if (controller_ || !viewers_.empty()) {
    auto bytes = std::make_shared<std::string>();
    msg::append_output_frame(*bytes, session_id_, seq, chunk);
    frame = std::move(bytes);
  }

  if (!viewers_.empty()) {
    // Ids are gathered and evicted after the loop because evict erases from viewers_; any result
    // but Accepted, full or closed, evicts.
    std::vector<std::uint64_t> failed;
    for (auto& [id, viewer] : viewers_) {
      if (viewer.tx->try_send(frame, wake) != OfferResult::Accepted) failed.push_back(id);
    }
    if (!failed.empty()) evict(failed);
  }

  // The verdict carries the epoch read here so the caller's later clear hits only this controller.
  const std::uint64_t epoch = controller_epoch_->load(std::memory_order_acquire);
  if (!controller_) return {false, epoch};
  const auto now = clock_->now();
  // The frame is moved into the controller's message only after every viewer has taken its own
  // reference.
  switch (controller_->tx->try_send(ControllerMsg::output(std::move(frame), seq), wake)) {
    case OfferResult::Accepted:
      controller_->last_progress = now;
      return {false, epoch};
    // The writer thread closes the queue when it stops, so the caller drops this controller.
    case OfferResult::Closed:
      return {true, epoch};
    case OfferResult::Full:
      // Skipped for this controller (it stays in the ring).
      return {now - controller_->last_progress >= kControllerStallLimit, epoch};
  }
  return {false, epoch};
}

void Session::wake_writers() {
  if (controller_) controller_->tx->wake();
  for (auto& [id, viewer] : viewers_) viewer.tx->wake();
}

void Session::evict(const std::vector<std::uint64_t>& ids) {
  // Unknown ids are skipped, so duplicates or viewers already gone are harmless.
  for (auto id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    // Set before the erase closes the queue, so the writer thread, reading it after its loop ends,
    // sends the eviction notice.
    it->second.evicted->store(true, std::memory_order_release);
    viewers_.erase(it);  // closes its queue
  }
  publish_viewer_count();
}

std::expected<SubscribeOutcome, std::string> Session::subscribe(const ConnWriterPtr& conn, std::uint64_t from_seq,
                                                                AttachIntent intent,
                                                                const std::optional<std::string>& by) {
  using O = SubscribeOutcome;
  auto as_viewer = [&]() -> std::expected<SubscribeOutcome, std::string> {
    if (auto r = attach_viewer(conn, from_seq); !r) return std::unexpected(std::move(r.error()));
    publish_viewer_count();
    return O{O::Viewer, {}};
  };
  auto as_controller = [&](O::Kind kind) -> std::expected<SubscribeOutcome, std::string> {
    if (auto r = attach_controller(conn, by, from_seq); !r) return std::unexpected(std::move(r.error()));
    return O{kind, {}};
  };
  // Viewer requests are capped at kViewerCap and answered busy with kViewerCapReached when full.
  if (attach::eq(intent, AttachIntent::Viewer)) {
    if (viewers_.size() >= kViewerCap) return O::busy_controlled(kViewerCapReached);
    return as_viewer();
  }
  // A matching label, including both unlabelled, replaces the current controller: holder "a" and
  // request "a" reattaches as Controller.
  if (!controller_ || controller_->by == by) return as_controller(O::Controller);
  // Not capped: a brain without a label facing a labelled holder watches.
  if (!by) return as_viewer();
  // An unlabelled holder yields to a labelled request without any Take.
  if (!controller_->by) return as_controller(O::Controller);
  if (attach::eq(intent, AttachIntent::Take)) {
    // The new writer first: a refused take displaces nobody.
    auto writer = reserve_writer(*conn);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // Lost when the old queue is full or closed.
    (void)controller_->tx->try_send(ControllerMsg::make_frame(msg::displaced_envelope(session_id_, *by)));
    install_controller(std::move(*writer), conn, by, from_seq);
    return O{O::TookControl, {}};
  }
  // Two different labels without Take: refused, naming the holder.
  return O::busy_controlled(*controller_->by);
}

std::expected<Session::WriterStart, std::string> Session::reserve_writer(ConnWriter& conn) {
  // The connection slot is claimed before a thread starts, so a connection at
  // kMaxWritersPerConnection is refused without starting one.
  auto slot = conn.claim_writer_slot(kMaxWritersPerConnection);
  if (!slot) return std::unexpected(too_many_writers_text());
  auto thread = ParkedThread::start(*threads_);
  if (!thread) return std::unexpected(fmt::format("cannot start a writer thread: {}", thread.error()));
  // The slot is later moved into the writer lambda, where it stays held for as long as that lambda
  // lives.
  return WriterStart{std::move(*slot), std::move(*thread)};
}

Session::Attached Session::attach_controller(const ConnWriterPtr& conn, std::optional<std::string> by,
                                             std::uint64_t from_seq) {
  auto writer = reserve_writer(*conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  install_controller(std::move(*writer), conn, std::move(by), from_seq);
  return {};
}

void Session::install_controller(WriterStart writer, const ConnWriterPtr& conn, std::optional<std::string> by,
                                 std::uint64_t from_seq) {
  // The old controller goes first, closing its queue; the epoch then rises, so its writer's next
  // epoch-checked replay batch is refused. Example: epoch 3 becomes 4 and a writer holding 3
  // stops.
  controller_.reset();
  const std::uint64_t previous = controller_epoch_->fetch_add(1, std::memory_order_acq_rel);
  if (previous == std::numeric_limits<std::uint64_t>::max()) fatal("controller_epoch overflow");
  const std::uint64_t epoch = previous + 1;

  // Only the snapshot is taken here; its frames are encoded in the writer thread.
  auto snapshot = ring_.since(from_seq);
  auto queue = std::make_shared<ControllerQueue>(kControllerQueueFrames);
  std::move(writer.thread)
      .run([sid = session_id_, conn, snapshot = std::move(snapshot), queue, resume_seq = resume_seq_, epoch,
            controller_epoch = controller_epoch_, slot = std::move(writer.slot)]() mutable {
        broker::controller_writer_thread(sid, std::move(conn), std::move(snapshot), std::move(queue),
                                         std::move(resume_seq), epoch, std::move(controller_epoch));
      });
  // controller_ is set after the thread is started; on_output feeds its queue from the next chunk
  // on.
  controller_.emplace(std::move(queue), conn, std::move(by), clock_->now());
  publish_driven_by();
}

Session::Attached Session::attach_viewer(const ConnWriterPtr& conn, std::uint64_t from_seq) {
  auto writer = reserve_writer(*conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Viewer ids come from a counter that never repeats, so an evict by id cannot hit a newer
  // viewer.
  const std::uint64_t id = next_viewer_id_;
  next_viewer_id_ = checked_next(next_viewer_id_, "next_viewer_id");

  // The "size" event, then the kept output from from_seq, encoded by the
  // writer thread outside the session lock.
  auto size_frame = broker::encode_once(msg::size_envelope(session_id_, rows_, cols_), "SizeEvent");
  auto backlog = ring_.since(from_seq);

  auto queue = std::make_shared<ViewerQueue>(kViewerQueueFrames);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  std::move(writer->thread)
      .run([queue, conn, sid = session_id_, size_frame = std::move(size_frame), backlog = std::move(backlog),
            evicted, slot = std::move(writer->slot)]() mutable {
        broker::viewer_writer_thread(std::move(queue), std::move(conn), sid, std::move(size_frame),
                                     std::move(backlog), std::move(evicted));
      });
  viewers_.emplace(id, Viewer(std::move(queue), conn, std::move(evicted)));
  return {};
}

void Session::clear_controller() {
  // With no controller nothing changes and nothing is published.
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void Session::clear_controller_if_epoch(std::uint64_t epoch) {
  // A controller installed after the verdict has a higher epoch and is kept.
  if (controller_epoch_->load(std::memory_order_acquire) == epoch) clear_controller();
}

void Session::resize(std::uint16_t rows, std::uint16_t cols) {
  // Stored even with no viewers, so a later viewer's size frame uses the new dimensions.
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  auto frame = broker::encode_once(msg::size_envelope(session_id_, rows, cols), "SizeEvent");
  std::vector<std::uint64_t> failed;
  for (auto& [id, viewer] : viewers_) {
    // Viewers that cannot take the size frame are evicted, as with output.
    if (viewer.tx->try_send(frame) != OfferResult::Accepted) failed.push_back(id);
  }
  if (!failed.empty()) evict(failed);
}

void Session::detach_conn(const ConnWriterPtr& conn) {
  // Viewers removed here get no eviction notice: their evicted flag stays false.
  if (controller_ && controller_->writer == conn) clear_controller();
  const std::size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& kv) { return kv.second.writer == conn; });
  // Published only when a viewer was actually removed.
  if (viewers_.size() != before) publish_viewer_count();
}

std::optional<std::string> Session::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

bool Session::is_controlled_by_conn(const ConnWriterPtr& conn) const {
  return controller_ && controller_->writer == conn;
}

std::vector<ConnWriterPtr> Session::subscriber_writers() const {
  std::vector<ConnWriterPtr> out;
  out.reserve(viewers_.size() + 1);
  // The controller's writer comes first; a connection holding several subscriptions appears once
  // per subscription.
  if (controller_) out.push_back(controller_->writer);
  for (const auto& [id, viewer] : viewers_) out.push_back(viewer.writer);
  return out;
}

std::vector<ConnWriterPtr> Session::mark_exited() {
  // exited_ is set before the current subscribers' writers are collected and returned.
  exited_ = true;
  return subscriber_writers();
}

void Session::publish_driven_by() {
  publish_to_owl(endpoint_, [&] {
    auto by = controller_by();
    // Passes the holder's label, or nullopt when there is no controller.
    publisher_->set_driven_by(endpoint_, by ? std::optional<std::string_view>(*by) : std::nullopt);
  });
}

void Session::publish_viewer_count() {
  publish_to_owl(endpoint_, [&] {
    const auto n = viewers_.size();
    // Counts above UINT32_MAX are clamped to it.
    publisher_->set_viewer_count(
        endpoint_, n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n));
  });
}

}  // namespace qel
