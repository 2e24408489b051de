// The state the network host (daemon/nethost.h) shares with its tasks on
// the runtime: the connection and stream tables, each stream's receive
// backlog and the host-wide budget over them, the presence history, and the
// push lanes that deliver to subscribers; with the steps of the tasks that
// register connections and streams in it (defined in nethost.cc beside the
// host's operations). Tests and benchmarks reach it to adopt connections and
// to look at bounds. Owns: the state and its locks. Does not own: the
// runtime, the endpoint or the host's blocking operations (NetHost), nor
// the client connections (daemon/conn_writer.h).
//
// Locks, each held for short steps only and never across a network wait:
//   loopback slot -> connection table
//   stream table -> a stream state
//   a stream state -> push lanes          presence -> push lanes
//   a stream state -> the backlog pool    (taking or giving back a block)
//   hooks slot, dial ops, stream-open ops: alone
// (the loopback slot, hooks slot and ops are NetHost's own). The connection
// table and presence are never held together. A stream's send half is
// behind an asynchronous lock held for one whole send. The connection table
// and the stream table are each taken alone when a bound is checked; the
// backlog budget is taken after a stream state, never with a table. The
// pool's lock is the last of all and is held for a step on its lists.
//
// Pushes never write to a client socket on the runtime thread: each
// subscribed client connection has a push lane (a queue and a writer
// thread). A stream's chunks go into the lane as references to the blocks
// their backlog keeps them in (daemon/backlog_pool.h) and are encoded by the
// lane's writer, so neither the runtime nor a subscribing client thread
// encodes a chunk under a lock: a replay is a run of references queued
// under the stream's lock, ahead of the live chunks that follow it. Frames of
// one connection are written in the order they were pushed; a lane that
// keeps more than its bound alive (PushLanes) shuts its client connection
// down (the client sees its connection end, never a gap).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/backlog_pool.h"
#include "daemon/conn_writer.h"
#include "daemon/frame.h"
#include "daemon/mesh.h"
#include "daemon/net_records.h"
#include "daemon/nethost.h"
#include "proto/error.h"
#include "proto/identity.h"
#include "proto/thread.h"
#include "quic/async.h"
#include "quic/endpoint.h"
#include "quic/pipe.h"

namespace qel {

namespace nethost {

// The delivery of pushes to client connections: one lane (queue and writer
// thread) per subscribed connection, shared by all of its subscriptions and
// kept while any of them holds it. One lock guards the registry, every
// lane's queue and the blocks lanes hold; it is taken after a stream state
// or presence, and nothing is freed under it (a dropped chunk may give its
// block back to the pool).
//
// What a lane counts against its bound is the memory it alone keeps: its
// encoded frames, the items it queues, and the blocks of queued chunks
// that no backlog keeps any more (whole, from the moment their backlog
// lets them go: one small chunk keeps its block alive). A chunk still in
// its backlog costs the lane only its item: the backlog holds it, and the
// host's budget counts it. So a client that reads gets every replay it
// asks for however many, and one that stops reading is cut once what it
// keeps alive passes the bound.
class PushLanes;
struct PushLane;

// One item of a lane: a frame encoded already, or a stream's chunk, which
// the lane's writer encodes.
struct LaneItem {
  std::shared_ptr<const std::string> frame;
  std::uint64_t stream_id = 0;
  ChunkRef chunk;
  // Its frame's size once encoded (about that, for a chunk).
  [[nodiscard]] std::size_t encoded_bytes() const;
  // What it counts against the lane's bound while queued: its frame, or
  // for a chunk the item alone (its block is counted apart).
  [[nodiscard]] std::size_t charge() const;
};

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
  const std::shared_ptr<PushLanes>& lanes() const { return lanes_; }
  // Queue for the connection without waiting: one whole frame, or a
  // stream's chunks, in the order given. Without memory to queue them the
  // connection is ended instead: its client sees the end, never a gap.
  void push(const Envelope& env) const;
  template <class It>
  void push_chunks(std::uint64_t stream_id, It first, It last) const {
    std::vector<LaneItem> items;
    try {
      for (; first != last; ++first) items.push_back(LaneItem{nullptr, stream_id, *first});
    } catch (const std::bad_alloc&) {
      fail();
      return;
    }
    offer(std::move(items));
  }

 private:
  void offer(std::vector<LaneItem> items) const;
  void fail() const;
  void release();
  std::shared_ptr<PushLanes> lanes_;
  std::shared_ptr<PushLane> lane_;
  ConnWriterPtr writer_;
};

class PushLanes : public std::enable_shared_from_this<PushLanes> {
 public:
  explicit PushLanes(std::size_t cap_bytes = kDefaultPushLaneBytes, ThreadStarter& threads = ThreadStarter::system())
      : cap_bytes_(cap_bytes), threads_(threads) {}
  // A hold on the lane of `writer`, starting its writer thread when new.
  // With no thread to be had the lane is born broken and the connection is
  // shut: its client sees the end, the process goes on.
  [[nodiscard]] Subscriber acquire(const ConnWriterPtr& writer);
  // A backlog has let `block` go, `bytes` its memory: every lane that
  // still queues a chunk of it keeps it alive alone from now on, and is
  // charged it. A lane so taken past its bound ends its connection.
  // With the backlog's stream state locked.
  void let_go(const BacklogBlock& block, std::size_t bytes);
  // Lanes whose writer thread still runs (tests).
  [[nodiscard]] std::size_t live_lanes() const;
  // What the lane of `writer` counts against its bound now; none when it
  // has no lane or its lane is broken (tests).
  [[nodiscard]] std::optional<std::size_t> lane_charge(const ConnWriterPtr& writer) const;

 private:
  friend class Subscriber;
  // A lane's queued chunks of one block: how many (those its writer is
  // writing included), and what the lane is charged for the block (0
  // while a backlog keeps it).
  struct BlockHold {
    PushLane* lane = nullptr;
    std::size_t chunks = 0;
    std::size_t charged = 0;
  };
  void offer(PushLane& lane, std::vector<LaneItem> items);
  void fail(PushLane& lane);
  void release(const std::shared_ptr<PushLane>& lane);
  void writer_loop(std::shared_ptr<PushLane> lane);
  // With mu_ held. A chunk of `block` queued, or written or dropped.
  void hold_locked(PushLane& lane, const BacklogBlock* block);
  void unhold_locked(PushLane& lane, const BacklogBlock* block);
  [[nodiscard]] bool over_locked(const PushLane& lane) const;
  // Marks the lane broken and moves its queue into `dropped`, to be freed
  // after the lock; the caller then shuts its connection.
  void break_locked(PushLane& lane, std::deque<LaneItem>& dropped);

  const std::size_t cap_bytes_;  // per lane
  ThreadStarter& threads_;
  mutable std::mutex mu_;  // guards everything below and every lane's queue; taken last but for ConnWriter
  std::unordered_map<const ConnWriter*, std::shared_ptr<PushLane>> lanes_;
  // The lanes holding chunks of each block; usually one.
  std::unordered_map<const BacklogBlock*, std::vector<BlockHold>> holds_;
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

// A chunk a stream reads is kept in one block.
static_assert(STREAM_READ_CHUNK <= BacklogPool::kBlockBytes, "a chunk read from a stream must fit a backlog block");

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
// What is counted is memory: the pages of the blocks the kept chunks are in
// (BacklogBlock::resident), so a holder is charged what it really holds
// however its chunks are sized. Every lock on the way is held for a short
// step: trim() takes the budget alone, then one stream state at a time.
// Lock order: a stream state, then the budget.
class BacklogBudget {
 public:
  explicit BacklogBudget(std::size_t budget_bytes) : budget_(budget_bytes) {}
  BacklogBudget(const BacklogBudget&) = delete;
  BacklogBudget& operator=(const BacklogBudget&) = delete;

  void enroll(const BacklogHolder& h, std::weak_ptr<SharedStreamState> state);
  void leave(const BacklogHolder& h);  // its bytes must have been taken off
  // Adds `added` bytes to a holder and takes `removed` off, under one lock
  // (a push at its chunk cap does both); true when past the budget.
  [[nodiscard]] bool charge(const BacklogHolder& h, std::size_t added, std::size_t removed);
  void sub(const BacklogHolder& h, std::size_t bytes);
  [[nodiscard]] std::size_t held() const;
  // Drops the oldest chunks of the largest holders until the budget holds.
  // Called with no stream state locked.
  void trim();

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
  void sub_locked(const BacklogHolder& h, std::size_t bytes);  // with mu_ held

  const std::size_t budget_;
  mutable std::mutex mu_;  // guards everything below
  std::size_t held_ = 0;
  std::map<std::string, PeerHold> peers_;
};

// What a backlog may keep: chunks of its own, and its share of the host's
// budget (none without one); and where it keeps them.
struct BacklogBounds {
  std::size_t chunks = kDefaultBacklogCap;
  std::shared_ptr<BacklogBudget> budget;
  BacklogHolder holder;
  std::shared_ptr<BacklogPool> pool;  // a pool of its own when none is given
};

// What became of a chunk pushed into a backlog.
enum class PushOutcome {
  Kept,        // numbered, kept and queued to the subscriber
  OverBudget,  // likewise, and the host is past its budget: the caller trims it, after the lock
  NoMemory,    // refused, nothing changed: the system had no memory for it
};

// The receive side of one stream. Every member function runs with the
// state's lock held by the caller, and none of them waits: a chunk is
// copied into a block of the stream's (a new one taken from the pool when
// the last is full) and queued to the subscriber by reference. Oldest
// chunks go first when a push takes the backlog past its chunk bound or
// the budget trims it; a subscription from a dropped seq replays from the
// oldest kept chunk.
struct StreamState {
  StreamState(std::uint64_t id, std::size_t chunks)
      : StreamState(id, BacklogBounds{chunks, nullptr, {}, nullptr}) {}
  StreamState(std::uint64_t id, BacklogBounds b);
  // A backlog that goes takes its memory off the budget; its blocks go
  // back to the pool once no lane holds them, the lanes that do being
  // charged them.
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::deque<ChunkRef> backlog;  // oldest first, seqs consecutive
  std::uint64_t stream_id;
  std::uint64_t next_seq = 0;
  std::size_t held_bytes = 0;  // memory of the kept chunks' blocks (BacklogBlock::resident)
  BacklogBounds bounds;
  std::optional<nethost::Subscriber> subscriber;
  bool finished = false;

  // Numbers the chunk and keeps a copy of it (at most a full block's size).
  [[nodiscard]] PushOutcome push(std::span<const std::uint8_t> bytes);
  // Drops the oldest kept chunk; false when none is kept.
  bool drop_oldest();
  void finish();
  // The replaced subscriber, if any, is handed back so it can be released
  // after the lock.
  std::optional<nethost::Subscriber> subscribe(nethost::Subscriber sub, std::uint64_t from_seq);
  std::optional<nethost::Subscriber> unsubscribe(const ConnWriterPtr& writer);

 private:
  // Drops the oldest chunk; the memory that went with it (its block's,
  // when it was the block's last chunk, which lanes queuing its chunks are
  // then charged).
  std::size_t pop_oldest();
  // The lanes its subscribers queued chunks on (one per host).
  std::vector<std::shared_ptr<nethost::PushLanes>> lanes_;
};

struct SharedStreamState {
  std::mutex mu;  // the stream state lock
  StreamState state;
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
  // Sends queued or under way, and subscriptions under way: a loopback
  // pair with any is not idle, so it is not finished to make room.
  std::size_t sends = 0;
  std::size_t subscribing = 0;
  std::size_t retired_bytes = 0;  // its backlog's memory when it was retired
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

// The state the host shares with its tasks; the order of its locks is at
// the top of this file.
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
  std::size_t retired_bytes = 0;  // backlog memory of the streams in `retired`
  // Set once the host is closing: a connection or stream arriving after the
  // tables were emptied is dropped at once rather than kept, so no handle
  // outlives the runtime its closing is posted to. Read under the table's lock.
  std::atomic<bool> closed{false};
  const NetHostLimits limits;
  // Memory held by every backlog of the host, and where it lives (shared
  // with each stream state, which may outlive the host's tables).
  const std::shared_ptr<BacklogBudget> budget;
  const std::shared_ptr<BacklogPool> pool = std::make_shared<BacklogPool>();
  const std::shared_ptr<nethost::PushLanes> lanes;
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
// The IP of "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped IPv6 address as
// its IPv4 form); empty when the text has neither form.
[[nodiscard]] std::string ip_of(std::string_view socket_addr);
// Takes `n` of the connection's places for streams about to be registered;
// false (nothing taken) when that would pass `max`.
[[nodiscard]] bool reserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n,
                                   std::size_t max = SIZE_MAX);
void unreserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n);
// On the runtime: finishes the oldest loopback pair of `conn_id` whose ends
// are idle (no send queued or under way, nothing in flight, no subscriber
// and none coming) to free its places; false when no pair is idle.
[[nodiscard]] bool finish_idle_pair(NetHostShared& shared, std::uint64_t conn_id);
// Registers a stream on the runtime, in a place reserve_streams took, and
// starts its reader.
std::uint64_t register_stream(const NetHostSharedPtr& shared, std::uint64_t conn_id, const std::string& remote_id_hex,
                              StreamSend send, StreamRecv recv, bool initiated_locally);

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
