// The network host: the broker's optional gateway to other brokers over
// QUIC. It keeps the table of connections, the table of byte streams with a
// receive backlog per stream, the presence history of connections coming and
// going, and the one subscriber of each stream and of presence. Broker
// connection threads call its operations; the QUIC work runs on the host's
// runtime (one thread, quic/async.h), where each blocking operation waits for
// at most the operation bound.
// Owns: its runtime and endpoint, the per-connection, per-stream and
// acceptor tasks, and the state they share (daemon/nethost_state.h: the
// tables, the backlogs and their budget, presence, the delivery of pushes to
// subscribers). Does not own: the client connections
// (daemon/conn_writer.h), the seed proof run by a dial, or accepting mesh
// connections (the host's owner accepts them and adopts them).
//
// Locks: the order, the host's own below included, is written above the
// shared state in daemon/nethost_state.h.
//
// What peers and clients can make the host keep is bounded (the kDefault*
// constants below, settable per host): chunks per backlog and bytes across
// the host, streams open on the loopback connection, connections dialed and
// adopted, and the done streams kept for listing and replay. A bound frees
// its own places (the oldest idle connection or loopback pair goes to make
// room), and a refusal reaches whoever is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/conn_writer.h"
#include "daemon/frame.h"
#include "daemon/mesh.h"
#include "daemon/net_records.h"
#include "daemon/pairhost.h"
#include "proto/error.h"
#include "proto/identity.h"
#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel {

// Defaults of a host built by NetHost::build.
// Kept presence events: enough for a client that reconnects after a burst
// of peers coming and going.
inline constexpr std::size_t kDefaultPresenceCap = 1024;  // events
inline constexpr std::uint64_t kDefaultFirstPresenceSeq = 0;
// Kept chunks per stream (of at most STREAM_READ_CHUNK bytes each).
inline constexpr std::size_t kDefaultBacklogCap = 256;  // chunks
// Memory kept across every backlog of the host (the pages of the blocks
// their chunks are in): what peers and clients can make the host hold for
// replay, however many streams they open. Past it history goes from the
// largest holders first (BacklogBudget, daemon/nethost_state.h), so a
// stream within its fair share keeps its own; live subscribers still get
// every chunk.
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
inline constexpr std::size_t kDefaultMaxAdoptedConns = 128;  // connections
inline constexpr std::size_t kDefaultMaxAdoptedPerPeer = 8;  // connections per remote key
inline constexpr std::size_t kDefaultMaxAdoptedPerIp = 32;   // connections per source IP, whatever the port
// Streams that are done (both sides ended, or their connection closed) and
// stay listed and replayable; past it the oldest leave the stream table. A
// done stream holds its backlog only, never its connection.
inline constexpr std::size_t kDefaultRetainedStreams = 1024;  // streams
// Backlog memory the kept done streams may hold together; past it the
// oldest leave the table too, so a peer that goes leaves at most this much
// behind.
inline constexpr std::size_t kDefaultRetainedBytes = 16u << 20;  // bytes
// Memory a subscriber's push lane may keep alive before its client
// connection is shut down: its queued frames and items, and the blocks of
// queued chunks that no backlog keeps any more. Chunks still in their
// backlogs are the budget's; so a client that reads gets every replay it
// asks for, and one that stops reading costs its own connection, never
// memory without bound.
inline constexpr std::size_t kDefaultPushLaneBytes = 64u << 20;  // bytes per client connection
// Bytes in flight in each direction of a loopback stream pair; a pipe holds
// only what is in flight, not this much up front.
inline constexpr std::size_t kDefaultLoopbackPipeBytes = 65536;  // bytes per direction
// Half the QUIC handshake time-out: a silent peer fails with the bound's own
// text rather than the handshake's, and a slow but live peer still has room
// for the handshake and the seed proof's round trips.
inline constexpr std::chrono::milliseconds kDefaultOpBound{5'000};
static_assert(kDefaultOpBound < quic::DEFAULT_HANDSHAKE_TIMEOUT);

// Largest chunk read from a stream at once.
inline constexpr std::size_t STREAM_READ_CHUNK = 65536;  // bytes

namespace nethost {

// The texts of the host's bounds and refusals, as clients get them.
// "broker QUIC op exceeded the {} bound (peer unresponsive) — ...".
[[nodiscard]] std::string bound_text(std::chrono::milliseconds bound);
// 30s, 1.5s, 2.25s, 250ms, 0ns.
[[nodiscard]] std::string format_duration(std::chrono::milliseconds d);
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
// What a dial fails with when the seed proof gives none.
inline constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

}  // namespace nethost

// The bounds of a host, each fixed when it is built (tests use small ones).
struct NetHostLimits {
  std::size_t backlog_cap = kDefaultBacklogCap;                    // chunks per stream
  std::size_t backlog_budget = kDefaultBacklogBudget;              // bytes across the host
  std::size_t max_loopback_streams = kDefaultMaxLoopbackStreams;   // open at once
  std::size_t max_dialed_conns = kDefaultMaxDialedConns;           // QUIC connections dialed
  std::size_t max_adopted_conns = kDefaultMaxAdoptedConns;         // QUIC connections adopted
  std::size_t max_adopted_per_peer = kDefaultMaxAdoptedPerPeer;    // of them, per remote key
  std::size_t max_adopted_per_ip = kDefaultMaxAdoptedPerIp;        // of them, per source IP
  std::size_t retained_streams = kDefaultRetainedStreams;          // done streams kept
  std::size_t retained_bytes = kDefaultRetainedBytes;              // their backlogs together
  std::size_t push_lane_bytes = kDefaultPushLaneBytes;             // kept alive per client connection
  std::size_t loopback_pipe_bytes = kDefaultLoopbackPipeBytes;     // in flight per direction
};

// The state the host shares with its tasks (daemon/nethost_state.h).
struct NetHostShared;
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

}  // namespace qel
