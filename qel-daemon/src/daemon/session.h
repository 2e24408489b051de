// One running surface as the broker sees it: numbered output, the ring of
// the last chunks kept for replay, and the fan-out of each chunk to at most
// one controller and any number of viewers, each served by a writer thread.
// Owns: the ring, the controller and viewer slots, their queues and writer
// threads, resume_seq, and the driven_by / viewer_count publications. Does
// not own: the surface, the session table, the connections themselves or
// the memory of the ring's blocks (daemon/ring_pool.h).
//
// Every Session operation runs with the session's lock held (SharedSession
// below). Nothing under that lock waits on a queue or a connection: offers
// are non-blocking and frames are written only by the writer threads, which
// never take the session lock. Lock order: SessionTable -> session lock ->
// (info.json file lock) -> ConnWriter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/conn_writer.h"
#include "daemon/frame.h"
#include "daemon/info_publisher.h"
#include "daemon/records.h"
#include "daemon/ring_pool.h"
#include "net/attach.h"
#include "platform/memory.h"
#include "proto/channel.h"
#include "proto/clock.h"
#include "proto/thread.h"
#include "term/reader.h"

namespace qel {

inline constexpr std::size_t kControllerQueueFrames = 4096;
inline constexpr std::size_t kViewerQueueFrames = 256;
inline constexpr std::size_t kViewerCap = 32;
inline constexpr std::chrono::seconds kControllerStallLimit{5};
inline constexpr const char* kViewerCapReached = "viewer cap reached";
// Controller and viewer writer threads one connection may hold at once,
// across all sessions: "control" without a by beside a labelled holder
// attaches viewers without the viewer cap, each with a thread.
inline constexpr std::size_t kMaxWritersPerConnection = 1024;
// The refusal once a connection holds that many.
[[nodiscard]] std::string too_many_writers_text();

// A frame encoded once (length prefix and body) and shared by every
// subscriber queue of a chunk.
using EncodedFrame = std::shared_ptr<const std::string>;

struct RingEntry {
  std::uint64_t seq = 0;
  std::span<const std::byte> bytes;  // inside a block the snapshot keeps alive
};

// Every kept entry from some seq on, with the blocks their bytes live in,
// handed to a writer thread.
struct RingSnapshot {
  std::vector<RingEntry> entries;
  std::vector<std::shared_ptr<const RingBlock>> blocks;
};

// The last `cap` output chunks, oldest first, with consecutive seqs. Bounded
// by entries, not bytes (a chunk is at most 8192 bytes). Holds copies of the
// chunks' bytes; their frames are encoded again only when replayed.
class OutputRing {
 public:
  // Without a pool the ring maps and unmaps its blocks itself.
  explicit OutputRing(std::size_t cap, std::shared_ptr<RingPool> pool = nullptr)
      : cap_(cap), pool_(std::move(pool)) {}

  void push(std::uint64_t seq, std::span<const std::byte> chunk);
  // Every kept entry with seq >= from_seq, oldest first.
  [[nodiscard]] RingSnapshot since(std::uint64_t from_seq);

  std::size_t size() const { return count_; }
  std::size_t cap() const { return cap_; }
  std::optional<std::uint64_t> first_seq() const;

 private:
  struct Slot {
    std::uint64_t seq;
    RingBlock* block;
    std::span<const std::byte> bytes;
  };
  // The i-th kept entry, oldest first.
  Slot& at(std::size_t i);
  const Slot& at(std::size_t i) const;
  void drop_oldest();
  std::shared_ptr<RingBlock> new_block(std::size_t at_least);

  std::size_t cap_;
  std::shared_ptr<RingPool> pool_;
  std::size_t block_bytes_ = 0;  // of the blocks in blocks_ and spare_
  // cap_ slots in a circle, mapped at the first push (an idle session's ring
  // costs nothing) on pages of their own, like the blocks.
  platform::Pages slots_;
  std::size_t head_ = 0;  // the oldest entry's slot
  std::size_t count_ = 0;
  std::deque<std::shared_ptr<RingBlock>> blocks_;  // oldest first; the last takes new chunks
  std::shared_ptr<RingBlock> spare_;               // one emptied block kept for reuse
};

// One item of a controller's queue.
struct ControllerMsg {
  enum class Kind { Frame, Output };
  Kind kind = Kind::Frame;
  EncodedFrame frame;
  std::uint64_t seq = 0;  // Output: advances resume_seq once written

  static ControllerMsg make_frame(const Envelope& env);
  static ControllerMsg output(EncodedFrame frame, std::uint64_t seq) {
    return ControllerMsg{Kind::Output, std::move(frame), seq};
  }
};

using ControllerQueue = Channel<ControllerMsg>;
using ViewerQueue = Channel<EncodedFrame>;

// Dropping a Controller or Viewer closes its queue: its writer writes what
// was queued, then ends.
struct Controller {
  std::shared_ptr<ControllerQueue> tx;
  ConnWriterPtr writer;
  std::optional<std::string> by;
  Clock::time_point last_progress;  // attachment or last accepted chunk

  Controller(std::shared_ptr<ControllerQueue> tx, ConnWriterPtr writer,
             std::optional<std::string> by, Clock::time_point now);
  Controller(Controller&&) = default;
  Controller& operator=(Controller&&) = default;
  ~Controller();
};

struct Viewer {
  std::shared_ptr<ViewerQueue> tx;
  ConnWriterPtr writer;
  std::shared_ptr<std::atomic<bool>> evicted;  // release store / acquire load

  Viewer(std::shared_ptr<ViewerQueue> tx, ConnWriterPtr writer,
         std::shared_ptr<std::atomic<bool>> evicted);
  Viewer(Viewer&&) = default;
  Viewer& operator=(Viewer&&) = default;
  ~Viewer();
};

class Session {
 public:
  Session(std::uint64_t session_id, std::size_t ring_cap, std::string endpoint, std::uint16_t rows,
          std::uint16_t cols, const Clock& clock = SteadyClock::instance(),
          InfoPublisher& publisher = InfoPublisher::owl_files(),
          ThreadStarter& threads = ThreadStarter::system(), std::shared_ptr<RingPool> ring_pool = nullptr);

  struct OutputVerdict {
    bool drop_controller = false;
    std::uint64_t epoch = 0;  // controller_epoch when the chunk was offered
  };
  // Numbers, keeps and fans out one chunk. With Wake::Later the writers are
  // not woken for it: the next chunk with Wake::Now, or wake_writers(),
  // wakes each of them once for everything queued.
  OutputVerdict on_output(std::span<const std::byte> chunk, Wake wake = Wake::Now);
  void wake_writers();

  // An attachment whose writer thread cannot be had (the connection holds
  // kMaxWritersPerConnection already, or no thread can be started) is
  // refused with its text and changes nothing.
  using Attached = std::expected<void, std::string>;
  std::expected<SubscribeOutcome, std::string> subscribe(const ConnWriterPtr& conn, std::uint64_t from_seq,
                                                         AttachIntent intent, const std::optional<std::string>& by);
  Attached attach_controller(const ConnWriterPtr& conn, std::optional<std::string> by, std::uint64_t from_seq);
  Attached attach_viewer(const ConnWriterPtr& conn, std::uint64_t from_seq);
  void clear_controller();
  void clear_controller_if_epoch(std::uint64_t epoch);
  void resize(std::uint16_t rows, std::uint16_t cols);
  void detach_conn(const ConnWriterPtr& conn);

  std::optional<std::string> controller_by() const;
  std::uint64_t resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }
  bool is_controlled_by_conn(const ConnWriterPtr& conn) const;
  // The controller's writer first (when there is one), then every viewer's.
  std::vector<ConnWriterPtr> subscriber_writers() const;
  // The child is gone: from now on nobody subscribes (the exit event has
  // been sent to whoever is subscribed now, the writers returned).
  std::vector<ConnWriterPtr> mark_exited();
  bool exited() const { return exited_; }

  void publish_driven_by();
  void publish_viewer_count();

  std::uint64_t session_id() const { return session_id_; }
  const std::string& endpoint() const { return endpoint_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::size_t viewer_count() const { return viewers_.size(); }
  bool has_controller() const { return controller_.has_value(); }
  std::uint64_t controller_epoch() const { return controller_epoch_->load(std::memory_order_acquire); }
  const OutputRing& ring() const { return ring_; }
  // Writers asleep on an empty queue (tests wait for them before a burst).
  std::size_t writers_asleep() const {
    std::size_t n = controller_ ? controller_->tx->sleepers() : 0;
    for (const auto& [id, viewer] : viewers_) n += viewer.tx->sleepers();
    return n;
  }

 private:
  // A writer thread, started and waiting for its work, and its place on
  // the connection.
  struct WriterStart {
    WriterSlot slot;
    ParkedThread thread;
  };
  std::expected<WriterStart, std::string> reserve_writer(ConnWriter& conn);
  void install_controller(WriterStart writer, const ConnWriterPtr& conn, std::optional<std::string> by,
                          std::uint64_t from_seq);

  // Removes the viewers whose offer failed, flags them, publishes once.
  void evict(const std::vector<std::uint64_t>& ids);

  const std::uint64_t session_id_;
  const std::string endpoint_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  OutputRing ring_;
  std::uint64_t next_seq_ = 0;
  std::optional<Controller> controller_;
  // Raised at every controller attachment; read by controller writers.
  std::shared_ptr<std::atomic<std::uint64_t>> controller_epoch_;
  std::map<std::uint64_t, Viewer> viewers_;
  std::uint64_t next_viewer_id_ = 0;
  bool exited_ = false;
  // One past the last seq written to a controller; moved by writer threads.
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
  const Clock* clock_;
  InfoPublisher* publisher_;
  ThreadStarter* threads_;
};

// A Session behind its one lock, shared by the table entry, the reader's
// output sink and the exit watcher.
class SharedSession {
 public:
  template <class... Args>
  explicit SharedSession(Args&&... args) : session_(std::forward<Args>(args)...) {}

  class Locked {
   public:
    Session* operator->() const { return session_; }
    Session& operator*() const { return *session_; }

   private:
    friend class SharedSession;
    Locked(std::mutex& mu, Session& s) : lock_(mu), session_(&s) {}
    std::unique_lock<std::mutex> lock_;
    Session* session_;
  };

  [[nodiscard]] Locked lock() { return Locked(mu_, session_); }

 private:
  std::mutex mu_;  // the session lock
  Session session_;
};

namespace broker {

// The output sink of one session's reader: on_output under the lock, then,
// when asked, the stalled or vanished controller is cleared unless a newer
// one attached between the two lock holds.
void on_surface_output(SharedSession& session, std::span<const std::byte> chunk, Wake wake = Wake::Now);
// The sink and release for reader::start; they hold the session for as
// long as the reader runs. A chunk marked `more` wakes no writer: the
// writers sleep until the last chunk of the burst, then take it whole.
[[nodiscard]] OutputSink output_sink(std::shared_ptr<SharedSession> session);
[[nodiscard]] OutputRelease output_release(std::shared_ptr<SharedSession> session);

void controller_writer_thread(std::uint64_t session_id, ConnWriterPtr conn,
                              RingSnapshot snapshot,
                              std::shared_ptr<ControllerQueue> rx,
                              std::shared_ptr<std::atomic<std::uint64_t>> resume_seq,
                              std::uint64_t epoch,
                              std::shared_ptr<std::atomic<std::uint64_t>> controller_epoch);

// The backlog is the "size" frame, then the replayed entries.
void viewer_writer_thread(std::shared_ptr<ViewerQueue> rx, ConnWriterPtr conn,
                          std::uint64_t session_id, EncodedFrame size_frame, RingSnapshot backlog,
                          std::shared_ptr<std::atomic<bool>> evicted);

// Live output is written in batches of whole frames, one gathered write
// each: every queued frame, up to this many. Replay and backlogs are encoded
// and written in batches of about this many bytes.
inline constexpr std::size_t kWriteBatchFrames = 64;
inline constexpr std::size_t kReplayBatchBytes = 64 * 1024;

// resume_seq = max(resume_seq, seq + 1).
void advance_resume_seq(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq);
// resume_seq = seq + 1, only when it equals seq (contiguous delivery).
void bump_resume_seq(std::atomic<std::uint64_t>& resume_seq, std::uint64_t seq);

// Encoded once; a record that cannot be encoded is a broken invariant.
[[nodiscard]] EncodedFrame encode_once(const Envelope& env, const char* record);

}  // namespace broker
}  // namespace qel
