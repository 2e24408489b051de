// The network host: the broker's optional gateway to other brokers over
// QUIC. It keeps the table of connections, the table of byte streams with a
// receive backlog per stream, the presence history of connections coming and
// going, and the one subscriber of each stream and of presence. Broker
// connection threads call its operations; the QUIC work runs on the host's
// runtime (one thread, quic/async.h), where each blocking operation waits for
// at most the operation bound.
// Owns: the host state, its runtime and endpoint, the per-connection,
// per-stream and acceptor tasks, and the delivery of pushes to subscribers.
// Does not own: the client connections (daemon/conn_writer.h), the seed
// proof run by a dial, or accepting mesh connections (the host's owner
// accepts them and adopts them).
//
// Locks, each held for short steps only and never across a network wait:
//   loopback slot -> connection table
//   stream table -> a stream state
//   a stream state -> push lanes          presence -> push lanes
//   hooks slot, dial ops, stream-open ops: alone
// The connection table and presence are never held together. A stream's
// send half is behind an asynchronous lock held for one whole send.
//
// Pushes never write to a client socket on the runtime thread: each
// subscribed client connection has a push lane (a queue and a writer
// thread). Frames of one connection are written in the order they were
// pushed; a lane that falls more than kPushLaneBytes behind shuts its client
// connection down (the client sees its connection end, never a gap).
//
// What peers and clients can make the host keep is bounded (the kDefault*
// constants below, settable per host): chunks per backlog and bytes across
// the host, streams open on the loopback connection, connections dialed and
// adopted, and the done streams kept for listing and replay. A bound frees
// its own places (the oldest idle connection or loopback pair goes to make
// room), and a refusal reaches whoever is refused. The connection table and
// the stream table are each taken alone when a bound is checked; the
// backlog budget is taken after a stream state, never with a table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/conn_writer.h"
#include "daemon/frame.h"
#include "daemon/mesh.h"
#include "daemon/net_records.h"
#include "daemon/pairhost.h"
#include "platform/memory.h"
#include "proto/error.h"
#include "proto/identity.h"
#include "proto/thread.h"
#include "quic/async.h"
#include "quic/endpoint.h"
#include "quic/pipe.h"

namespace qel {

// Defaults of a host built by NetHost::build.
// Kept presence events: enough for a client that reconnects after a burst
// of peers coming and going.
inline constexpr std::size_t kDefaultPresenceCap = 1024;  // events
inline constexpr std::uint64_t kDefaultFirstPresenceSeq = 0;
// Kept chunks per stream (of at most STREAM_READ_CHUNK bytes each).
inline constexpr std::size_t kDefaultBacklogCap = 256;  // chunks
// Kept bytes across every backlog of the host: what peers and clients can
// make the host hold for replay, however many streams they open. Past it
// history goes from the largest holders first (BacklogBudget), so a stream
// within its fair share keeps its own; live subscribers still get every
// chunk.
inline constexpr std::size_t kDefaultBacklogBudget = 128u << 20;  // bytes
// Streams open at once on the loopback connection (a pair counts two). At
// the bound the oldest pair that no client subscribes to and that has
// nothing in flight is finished to make room; with none such, an open
// fails and changes nothing. A QUIC connection has no bound of the host's:
// the transport limits what a peer opens (quic::MAX_PEER_BIDI_STREAMS),
// and an open past the peer's limit waits for credit under the operation
// bound, so both ends see a refusal.
inline constexpr std::size_t kDefaultMaxLoopbackStreams = 1024;  // streams
// QUIC connections the host holds that its own clients dialed. At the
// bound the oldest of them with no open stream is closed to make room;
// with none such, a dial fails.
inline constexpr std::size_t kDefaultMaxDialedConns = 128;  // connections
// Connections the owner adopted (peers that dialed this host), in places
// of their own so that peers cannot take the places dials need; capped
// per peer key and per source address too. At a cap the oldest such
// connection with no open stream is closed to make room; with none such,
// the new one is refused and closed.
inline constexpr std::size_t kDefaultMaxAdoptedConns = 128;         // connections
inline constexpr std::size_t kDefaultMaxAdoptedPerPeer = 8;         // connections per remote key
inline constexpr std::size_t kDefaultMaxAdoptedPerAddress = 32;     // connections per source IP
// Streams that are done (both sides ended, or their connection closed) and
// stay listed and replayable; past it the oldest leave the stream table. A
// done stream holds its backlog only, never its connection.
inline constexpr std::size_t kDefaultRetainedStreams = 1024;  // streams
// Backlog bytes the kept done streams may hold together; past it the oldest
// leave the table too, so a peer that goes leaves at most this much behind.
inline constexpr std::size_t kDefaultRetainedBytes = 16u << 20;  // bytes
// Half the QUIC handshake time-out: a silent peer fails with the bound's own
// text rather than the handshake's, and a slow but live peer still has room
// for the handshake and the seed proof's round trips.
inline constexpr std::chrono::milliseconds kDefaultOpBound{5'000};
static_assert(kDefaultOpBound < quic::DEFAULT_HANDSHAKE_TIMEOUT);

// Largest chunk read from a stream at once.
inline constexpr std::size_t STREAM_READ_CHUNK = 65536;  // bytes
// Bytes in flight in each direction of a loopback stream pair; a pipe holds
// only what is in flight, not this much up front.
inline constexpr std::size_t LOOPBACK_PIPE_BYTES = 65536;
// Encoded frames a subscriber's push lane may hold before its client
// connection is shut down: a client that stops reading costs its own
// connection, never memory without bound.
inline constexpr std::size_t kPushLaneBytes = 64u << 20;

namespace nethost {

// "broker QUIC op exceeded the {} bound (peer unresponsive) — ...".
[[nodiscard]] std::string bound_text(std::chrono::milliseconds bound);
// 30s, 1.5s, 2.25s, 250ms, 0ns.
[[nodiscard]] std::string format_duration(std::chrono::milliseconds d);

// The delivery of pushes to client connections: one lane (queue and writer
// thread) per subscribed connection, shared by all of its subscriptions and
// kept while any of them holds it. One lock guards the registry and every
// lane's queue.
class PushLanes;
struct PushLane;

// A subscription's hold on its client connection's lane; releasing the last
// hold lets the lane's writer finish what is queued and end.
class Subscriber {
 public:
  Subscriber(std::shared_ptr<PushLanes> lanes, std::shared_ptr<PushLane> lane, ConnWriterPtr writer);
  Subscriber(Subscriber&& o) noexcept = default;
  Subscriber& operator=(Subscriber&& o) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  const ConnWriterPtr& writer() const { return writer_; }
  // Queues one whole frame for the connection; never waits.
  void push(const Envelope& env) const;
  // The same for a frame already encoded (length prefix and body).
  void push_frame(std::string frame) const;

 private:
  void release();
  std::shared_ptr<PushLanes> lanes_;
  std::shared_ptr<PushLane> lane_;
  ConnWriterPtr writer_;
};

class PushLanes : public std::enable_shared_from_this<PushLanes> {
 public:
  explicit PushLanes(std::size_t cap_bytes = kPushLaneBytes, ThreadStarter& threads = ThreadStarter::system())
      : cap_bytes_(cap_bytes), threads_(threads) {}
  // A hold on the lane of `writer`, starting its writer thread when new.
  // With no thread to be had the lane is born broken and the connection is
  // shut: its client sees the end, the process goes on.
  [[nodiscard]] Subscriber acquire(const ConnWriterPtr& writer);
  // Lanes whose writer thread still runs (tests).
  [[nodiscard]] std::size_t live_lanes() const;

 private:
  friend class Subscriber;
  void offer(PushLane& lane, std::shared_ptr<const std::string> frame);
  void release(const std::shared_ptr<PushLane>& lane);
  void writer_loop(std::shared_ptr<PushLane> lane);

  const std::size_t cap_bytes_;  // per lane
  ThreadStarter& threads_;
  mutable std::mutex mu_;  // registry and every lane's queue; taken last but for ConnWriter
  std::unordered_map<const ConnWriter*, std::shared_ptr<PushLane>> lanes_;
};

}  // namespace nethost

using StreamSend = std::variant<quic::SendStream, quic::PipeWriter>;
using StreamRecv = std::variant<quic::RecvStream, quic::PipeReader>;

// How a connection came to the host: each kind has places of its own.
enum class ConnOrigin { Dialed, Adopted };

// One connection of the host.
struct ConnEntry {
  std::string remote_id_hex;                // the host's own id for the loopback connection
  std::optional<quic::Connection> connection;  // absent for the loopback connection
  std::set<std::string> subnets;            // proven with the current seed
  // The peer's address as JSON, captured on the runtime at registration
  // (null for the loopback connection or when it has no transport address).
  Json remote_addr;
  ConnOrigin origin = ConnOrigin::Dialed;
  std::string remote_ip;  // the source IP of an adopted connection, else empty
};

struct SharedStreamState;

// Who holds backlog bytes: a stream of a connection of a peer.
struct BacklogHolder {
  std::string peer;  // remote_id_hex
  std::uint64_t conn = 0;
  std::uint64_t stream = 0;
};

// The bytes every backlog of a host holds, counted per peer, per connection
// and per stream, against the budget they share. Past the budget, history
// goes from the largest holder first: the peer holding most, its connection
// holding most, that connection's stream holding most, oldest chunk first.
// A stream within its fair share so keeps its history while a hog holds
// more, and a hog cannot hide behind many small streams or connections.
// The memory of a backlog that goes is handed back to the system off the
// thread that drops it (platform::BlockReleaser).
// Lock order: a stream state, then the budget; trim() takes the budget
// alone, then one stream state at a time.
class BacklogBudget {
 public:
  explicit BacklogBudget(std::size_t budget_bytes, ThreadStarter& threads = ThreadStarter::system())
      : budget_(budget_bytes), releaser_(threads) {}
  BacklogBudget(const BacklogBudget&) = delete;
  BacklogBudget& operator=(const BacklogBudget&) = delete;

  void enroll(const BacklogHolder& h, std::weak_ptr<SharedStreamState> state);
  void leave(const BacklogHolder& h);  // its bytes must have been taken off
  void add(const BacklogHolder& h, std::size_t bytes);
  void sub(const BacklogHolder& h, std::size_t bytes);
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] bool over() const;
  // Drops the oldest chunks of the largest holders until the budget holds.
  // Called with no stream state locked.
  void trim();
  // Hands the chunks of a backlog that went back to the system.
  void let_go(std::vector<std::vector<std::uint8_t>> chunks) {
    releaser_.release(std::move(chunks), kStreamOverheadBytes);
  }
  // Waits until every chunk let go so far is back (tests, benchmarks).
  void drain() { releaser_.drain(); }

 private:
  struct StreamHold {
    std::size_t bytes = 0;
    std::weak_ptr<SharedStreamState> state;
  };
  struct ConnHold {
    std::size_t bytes = 0;
    std::map<std::uint64_t, StreamHold> streams;
  };
  struct PeerHold {
    std::size_t bytes = 0;
    std::map<std::uint64_t, ConnHold> conns;
  };
  // The stream to trim next, with mu_ held; null when none holds a byte.
  std::shared_ptr<SharedStreamState> largest_locked() const;

  // About what a stream's entry, state and pipe take beside its chunks:
  // many streams going are worth a trim of the heaps even when their
  // backlogs were small.
  static constexpr std::size_t kStreamOverheadBytes = 4096;
  const std::size_t budget_;
  platform::BlockReleaser releaser_;
  mutable std::mutex mu_;  // guards everything below
  std::size_t held_ = 0;
  std::map<std::string, PeerHold> peers_;
};

// What a backlog may keep: chunks of its own, and its share of the host's
// budget (none without one).
struct BacklogBounds {
  std::size_t chunks = kDefaultBacklogCap;
  std::shared_ptr<BacklogBudget> budget;
  BacklogHolder holder;
};

// The receive side of one stream. Every member function runs with the
// state's lock held by the caller. Oldest chunks go first when a push takes
// the backlog past its chunk bound or the budget trims it; a subscription
// from a dropped seq replays from the oldest kept chunk.
struct StreamState {
  StreamState(std::uint64_t id, std::size_t capacity) : stream_id(id), cap(capacity) { bounds.chunks = capacity; }
  StreamState(std::uint64_t id, BacklogBounds b) : stream_id(id), cap(b.chunks), bounds(std::move(b)) {}
  // A backlog that goes hands its memory back at once (through its
  // budget), with no trim of the whole heap.
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> backlog;  // oldest first
  std::uint64_t stream_id;
  std::uint64_t next_seq = 0;
  std::size_t cap;
  std::size_t backlog_bytes = 0;  // bytes of the kept chunks
  BacklogBounds bounds;
  std::optional<nethost::Subscriber> subscriber;
  bool finished = false;

  // Takes the chunk into the backlog as it is, no copy. True when the host
  // is past its budget: the caller then trims it, after the lock.
  bool push(std::vector<std::uint8_t> bytes);
  // Drops the oldest kept chunk; false when none is kept.
  bool drop_oldest();
  // One chunk to the subscriber, encoded straight into its frame.
  void push_data(std::uint64_t seq, std::span<const std::uint8_t> bytes) const;
  void finish();
  // The replaced subscriber, if any, is handed back so it can be released
  // after the lock.
  std::optional<nethost::Subscriber> subscribe(nethost::Subscriber sub, std::uint64_t from_seq);
  std::optional<nethost::Subscriber> unsubscribe(const ConnWriterPtr& writer);
};

struct SharedStreamState {
  std::mutex mu;  // the stream state lock
  StreamState state;
  SharedStreamState(std::uint64_t id, std::size_t cap) : state(id, cap) {}
  SharedStreamState(std::uint64_t id, BacklogBounds bounds) : state(id, std::move(bounds)) {}
};

// A stream state counted against `bounds.budget` (when it has one), which
// can then trim it.
[[nodiscard]] std::shared_ptr<SharedStreamState> make_stream_state(std::uint64_t id, BacklogBounds bounds);

struct StreamEntry {
  std::string remote_id_hex;
  std::uint64_t conn_id = 0;
  // Used only on the runtime, under send_lock. A QUIC send half is let go
  // (null) once the stream is done, so a kept entry never holds its QUIC
  // connection; a pipe's write half stays (it holds only what is in flight).
  std::shared_ptr<StreamSend> send;
  std::shared_ptr<quic::AsyncMutex> send_lock;  // held for one whole send
  std::shared_ptr<SharedStreamState> state;
  bool initiated_locally = false;
  // Guarded by the stream table's lock. The stream holds a place of its
  // connection's until both sides are done, or its loopback pair is
  // finished to make room.
  bool recv_done = false;
  bool send_done = false;
  bool holds_place = true;
  bool retired = false;  // done, in NetHostShared::retired
  std::size_t retired_bytes = 0;  // its backlog's bytes when it was retired
  std::uint64_t pair = 0;  // the other end of a loopback pair, else 0
  // What a let-go QUIC send half answers a write or a finish with: the
  // library's text for the stream's state when it went (finished, failed,
  // or its connection closed).
  std::optional<IoError> send_gone;
};

// Presence history and its subscriber; member functions run under the lock.
struct PresenceState {
  std::deque<NetPresenceEvent> ring;  // oldest first
  std::uint64_t next_seq = 0;
  std::size_t cap = 0;
  std::optional<nethost::Subscriber> subscriber;

  void record(std::string_view kind, std::uint64_t conn_id, const std::string& remote_id_hex);
  std::optional<nethost::Subscriber> subscribe(nethost::Subscriber sub, std::uint64_t from_seq);
  std::optional<nethost::Subscriber> unsubscribe(const ConnWriterPtr& writer);
};

// The bounds of a host, each fixed when it is built (tests use small ones).
struct NetHostLimits {
  std::size_t backlog_cap = kDefaultBacklogCap;                    // chunks per stream
  std::size_t backlog_budget = kDefaultBacklogBudget;              // bytes across the host
  std::size_t max_loopback_streams = kDefaultMaxLoopbackStreams;   // open at once
  std::size_t max_dialed_conns = kDefaultMaxDialedConns;           // QUIC connections dialed
  std::size_t max_adopted_conns = kDefaultMaxAdoptedConns;         // QUIC connections adopted
  std::size_t max_adopted_per_peer = kDefaultMaxAdoptedPerPeer;    // of them, per remote key
  std::size_t max_adopted_per_address = kDefaultMaxAdoptedPerAddress;  // of them, per source IP
  std::size_t retained_streams = kDefaultRetainedStreams;          // done streams kept
  std::size_t retained_bytes = kDefaultRetainedBytes;              // their backlogs together
};

// The state the host shares with its tasks.
struct NetHostShared {
  NetHostShared(asio::any_io_executor executor, std::size_t presence_cap, std::uint64_t first_presence_seq,
                NetHostLimits limits);

  const asio::any_io_executor ex;  // the host's runtime: every task runs there

  std::mutex presence_mu;
  PresenceState presence;
  std::atomic<std::uint64_t> next_conn_id{1};
  std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;
  std::atomic<std::uint64_t> next_stream_id{1};
  std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  // Under streams_mu: places held (or reserved by an open in progress) per
  // connection, and the done streams still kept, oldest first.
  std::map<std::uint64_t, std::size_t> open_streams;
  std::deque<std::uint64_t> retired;
  std::size_t retired_bytes = 0;  // backlog bytes of the streams in `retired`
  // Set once the host is closing: a connection or stream arriving after the
  // tables were emptied is dropped at once rather than kept, so no handle
  // outlives the runtime its closing is posted to. Read under the table's lock.
  std::atomic<bool> closed{false};
  const std::size_t backlog_cap;
  const NetHostLimits limits;
  // Bytes held by every backlog of the host (shared with each stream state,
  // which may outlive the host's tables).
  const std::shared_ptr<BacklogBudget> budget;
  const std::shared_ptr<nethost::PushLanes> lanes = std::make_shared<nethost::PushLanes>();
};
using NetHostSharedPtr = std::shared_ptr<NetHostShared>;

// What building a host takes.
struct NetHostConfig {
  explicit NetHostConfig(identity::SecretKey key) : secret(std::move(key)) {}
  identity::SecretKey secret;              // the endpoint's identity
  std::string bind_addr = "127.0.0.1:0";  // "ip:port", IPv6 as "[::1]:0"
  std::size_t presence_cap = kDefaultPresenceCap;
  std::uint64_t first_presence_seq = kDefaultFirstPresenceSeq;
  NetHostLimits limits;
  std::chrono::milliseconds op_bound = kDefaultOpBound;
  // A connect whose handshake has not completed by then fails ("connect
  // failed: timed out"); tests that dial a vanished peer shorten it.
  std::chrono::milliseconds handshake_timeout = quic::DEFAULT_HANDSHAKE_TIMEOUT;
  // Same-host directory for bare-id dials (endpoint::same_host_directory()).
  std::optional<quic::DirectoryConfig> directory;
  // Empty: dials run no seed proof. Called on the runtime's thread, so it
  // must return promptly (daemon/mesh.h).
  MembershipProvider membership;
  // Time limits and clock of pair-joins (tests shorten them).
  pairhost::JoinOptions pair_join;
};

class NetHost {
 public:
  // Starts the runtime and binds the endpoint (accepting the mesh ALPN). A
  // bind failure is "endpoint bind failed: {}" (kind other).
  [[nodiscard]] static IoResult<std::shared_ptr<NetHost>> build(NetHostConfig config);
  // Closes the endpoint and every connection, then stops the runtime.
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // ---- Blocking operations (from plain threads, never the runtime's) ----
  // Bounded. With a membership provider the peer must first prove a common
  // subnet. At the bound of dialed connections the oldest with no open
  // stream is closed to make room; with none such it fails without dialing.
  [[nodiscard]] IoResult<std::pair<std::uint64_t, std::string>> dial(const quic::EndpointAddr& address);
  // Bounded on QUIC connections; unbounded on the loopback connection, where
  // it makes a pair of streams and returns the local end. At the loopback
  // bound the oldest idle pair is finished to make room; with none such it
  // fails, changing nothing.
  [[nodiscard]] IoResult<std::uint64_t> open_stream(std::uint64_t conn_id);
  // Bounded, the wait behind an earlier send on the stream included.
  [[nodiscard]] IoResult<void> send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish);
  // The same, carrying the caller's buffer instead of a copy of it.
  [[nodiscard]] IoResult<void> send_owned(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish);
  // Registers a connection the owner accepted ("qel-core/net/0"), like a
  // dialed one but in the places of adopted connections (capped per peer
  // key and source IP as well); with no room it is closed with the reason.
  // A peer id that is no valid key is an error, not an abort.
  [[nodiscard]] IoResult<std::pair<std::uint64_t, std::string>> adopt(quic::Connection connection,
                                                                      std::set<std::string> subnets = {});
  // Joins a subnet through the pairing ceremony (pairhost::pair_join with the
  // host's endpoint). Not under the operation bound: the join bounds its own
  // steps. Joins in the process run one at a time.
  [[nodiscard]] pairhost::JoinResult pair_join(std::string subnet, std::string code,
                                               std::optional<quic::EndpointAddr> responder);

  // ---- Immediate operations ----
  [[nodiscard]] std::pair<std::uint64_t, std::string> dial_loopback();
  [[nodiscard]] std::vector<NetStreamInfo> stream_infos() const;
  [[nodiscard]] std::size_t conn_count() const;
  [[nodiscard]] std::string endpoint_id_hex() const;
  [[nodiscard]] Json endpoint_addr() const;
  [[nodiscard]] std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const;
  [[nodiscard]] Json conn_remote_addr(std::uint64_t conn_id) const;
  [[nodiscard]] std::optional<std::set<std::string>> conn_subnets(std::uint64_t conn_id) const;

  [[nodiscard]] std::optional<std::uint64_t> applied_dial(std::uint64_t op_id) const;
  void record_dial(std::uint64_t op_id, std::uint64_t conn_id);
  [[nodiscard]] std::optional<std::uint64_t> applied_stream_open(std::uint64_t op_id) const;
  void record_stream_open(std::uint64_t op_id, std::uint64_t stream_id);

  [[nodiscard]] std::chrono::milliseconds op_bound() const;
  void set_op_bound(std::chrono::milliseconds bound);

  // ---- Subscriptions ----
  void subscribe_presence(const ConnWriterPtr& writer, std::uint64_t from_seq);
  void unsubscribe_presence(const ConnWriterPtr& writer);
  [[nodiscard]] IoResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                                std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer);

  // ---- Slots ----
  // The hooks, like the membership provider, run on the runtime's one
  // thread, outside the operation bound: they must return promptly, or
  // every stream and dial of the host waits on them (daemon/mesh.h).
  void set_mesh_hooks(std::optional<MeshHooks> hooks);
  [[nodiscard]] const MembershipProvider& membership() const { return membership_; }

  // Runs `task` under the operation bound on the runtime, blocking the
  // calling thread.
  template <class T>
  [[nodiscard]] IoResult<T> run_bounded(quic::Task<IoResult<T>> task) {
    return runtime_->block_on(bounded(op_bound(), std::move(task)));
  }
  template <class T>
  [[nodiscard]] static quic::Task<IoResult<T>> bounded(std::chrono::milliseconds bound,
                                                       quic::Task<IoResult<T>> task) {
    auto r = co_await quic::with_timeout(bound, std::move(task));
    if (!r) co_return io_error(ErrorKind::Other, nethost::bound_text(bound));
    co_return std::move(*r);
  }

  // For the owner: its runtime, endpoint and shared state (accepting mesh
  // connections runs on the runtime and registers with nethost::register_conn).
  [[nodiscard]] quic::Runtime& runtime() { return *runtime_; }
  [[nodiscard]] const quic::Endpoint& endpoint() const { return endpoint_; }
  [[nodiscard]] const NetHostSharedPtr& shared() const { return shared_; }
  [[nodiscard]] const identity::PublicKey& own_key() const { return own_key_; }

  NetHost(std::unique_ptr<quic::Runtime> runtime, quic::Endpoint endpoint, NetHostSharedPtr shared,
          MembershipProvider membership, std::chrono::milliseconds op_bound);

 private:
  std::unique_ptr<quic::Runtime> runtime_;
  quic::Endpoint endpoint_;
  NetHostSharedPtr shared_;
  mutable std::mutex hooks_mu_;  // guards mesh_hooks_
  std::optional<MeshHooks> mesh_hooks_;
  mutable std::mutex dial_ops_mu_;  // guards dial_ops_
  std::map<std::uint64_t, std::uint64_t> dial_ops_;
  mutable std::mutex stream_open_ops_mu_;  // guards stream_open_ops_
  std::map<std::uint64_t, std::uint64_t> stream_open_ops_;
  const identity::PublicKey own_key_;
  const MembershipProvider membership_;
  std::mutex loopback_mu_;  // guards loopback_conn_; taken before the connection table
  std::optional<std::uint64_t> loopback_conn_;
  std::atomic<std::uint64_t> op_bound_ms_;
  pairhost::JoinOptions join_options_;  // set once by build
};

namespace nethost {

// Registers a connection on the runtime: its remote address is captured,
// "connected" is recorded, its close watcher and stream acceptor start.
// Makes room in the places of its origin by closing the oldest connection
// there with no open stream. Fails (kind other) when the peer's id is not
// a valid key, or when there is no room (the connection is then closed).
[[nodiscard]] IoResult<std::pair<std::uint64_t, std::string>> register_conn(const NetHostSharedPtr& shared,
                                                                           const quic::Connection& connection,
                                                                           std::set<std::string> subnets,
                                                                           ConnOrigin origin);
// "too many connections (the host holds at most {})": dials.
[[nodiscard]] std::string too_many_conns_text(std::size_t max);
// "too many incoming connections (the host holds at most {})".
[[nodiscard]] std::string too_many_adopted_text(std::size_t max);
// "too many connections from peer {} (at most {} at once)".
[[nodiscard]] std::string too_many_from_peer_text(std::string_view remote_id_hex, std::size_t max);
// "too many connections from {} (at most {} at once)".
[[nodiscard]] std::string too_many_from_address_text(std::string_view ip, std::size_t max);
// "too many streams open on conn {} (at most {} at once)".
[[nodiscard]] std::string too_many_streams_text(std::uint64_t conn_id, std::size_t max);
// The IP of "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped IPv6 address as
// its IPv4 form); empty when the text has neither form.
[[nodiscard]] std::string ip_of(std::string_view socket_addr);
// Takes `n` of the connection's places for streams about to be registered;
// false (nothing taken) when that would pass `max`.
[[nodiscard]] bool reserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n,
                                   std::size_t max = SIZE_MAX);
void unreserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n);
// Registers a stream on the runtime, in a place reserve_streams took, and
// starts its reader.
std::uint64_t register_stream(const NetHostSharedPtr& shared, std::uint64_t conn_id, const std::string& remote_id_hex,
                              StreamSend send, StreamRecv recv, bool initiated_locally);

// What a dial fails with when the seed proof gives none.
inline constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

// The seed-proof step of a dial (the exchange in the dialer role): the
// subnets the peer proved with the current seed, possibly none of them when
// it proved only previous seeds, or the error that fails the dial.
[[nodiscard]] quic::Task<IoResult<std::set<std::string>>> prove_membership(
    quic::Connection connection, identity::PublicKey own_key, MembershipProvider membership,
    std::optional<MeshHooks> hooks, Json own_addr);

// Everything a dial needs, gathered before any wait.
struct DialInputs {
  quic::Endpoint endpoint;
  NetHostSharedPtr shared;
  identity::PublicKey own_key;
  MembershipProvider membership;
  std::optional<MeshHooks> hooks;
  Json own_addr;
};
[[nodiscard]] quic::Task<IoResult<std::pair<std::uint64_t, std::string>>> dial_task(DialInputs in,
                                                                                  quic::EndpointAddr address);

}  // namespace nethost
}  // namespace qel
