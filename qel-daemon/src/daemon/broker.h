// The session broker: the listener and its accept loop, one thread per client
// connection with its hello check and request dispatch, the table of live
// sessions and the session requests, and the per-session exit watcher.
// Owns: the Broker object, SessionTable/SessionEntry and the request
// handlers. Does not own: a session's output ring and subscribers
// (daemon/session.h), its stdin queue (daemon/stdin_queue.h), the info.json
// publications (daemon/info_publisher.h), the effect journal
// (daemon/effect.h), a session's translation program (daemon/translation.h),
// frames (daemon/codec.h) or records (daemon/records.h).
//
// Locks, in the order they may be taken:
//   SessionTable::mu  ->  Session lock  ->  (info.json file lock)  ->  ConnWriter
// "kill" holds the table lock while it signals the child; no request holds
// it together with a session lock. The info.json lock belongs to other
// processes too: a publication waits for it only briefly, then gives up
// (kInfoLockWait, daemon/info_publisher.cc). No lock is held while
// waiting on a queue or writing a frame. A translation link's own locks are
// taken only after the table lock is released, and never with a session lock.
// The parse budget's lane locks are taken alone, by a connection thread that
// holds no other lock, and never across a parse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/conn_writer.h"
#include "daemon/effect.h"
#include "daemon/frame.h"
#include "daemon/parse_budget.h"
#include "daemon/ring_pool.h"
#include "daemon/session.h"
#include "daemon/stdin_queue.h"
#include "platform/local_socket.h"
#include "platform/stream.h"
#include "proto/error.h"
#include "proto/thread.h"
#include "term/reader.h"
#include "term/surface.h"

namespace qel {

class NetHost;  // the optional network host, built outside the broker (daemon/nethost.h)
namespace quic {
struct EndpointAddr;
}
struct TranslationLink;  // daemon/translation.h

// One live session in the broker's table; built by "spawn", removed by the
// session's exit watcher.
struct SessionEntry {
  std::string endpoint;  // may be empty; names the owl folder for info.json if inside the owlery
  std::shared_ptr<Surface> surface;
  std::shared_ptr<StdinQueue> stdin;
  ReaderHandle reader;  // kept alive with the entry; nothing reads it
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<TranslationLink> translation;  // absent without a translation binary
};

// Every live session by id. Lock order: `mu` before any Session lock.
// Used by the connection threads, every exit watcher and the accessors.
struct SessionTable {
  std::mutex mu;  // guards entries
  std::unordered_map<std::uint64_t, SessionEntry> entries;
};
using SessionTablePtr = std::shared_ptr<SessionTable>;

// A set-once slot for the host program's shared restart flag; "brain-restart"
// sets the flag when one is installed.
class BrainRestartFlag {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // False when a flag was already installed (the slot keeps the first).
  bool install(Flag flag);
  Flag get() const;

 private:
  mutable std::mutex mu_;  // guards flag_; no other lock taken under it
  Flag flag_;
};

class Broker;
using BrokerPtr = std::shared_ptr<Broker>;

// What a successful handler asks the connection to remember for its
// clean-up.
struct HandlerOk {
  enum class Remember { Nothing, Session, Stream, Presence };
  Remember remember = Remember::Nothing;
  std::uint64_t id = 0;
};
// An error is the text of the "error" event sent back.
using HandlerResult = std::expected<HandlerOk, std::string>;

class Broker {
 public:
  inline static constexpr std::size_t kDefaultRingCap = 4096;  // output ring entries

  // Binds `name` with the journal at broker::effects_log_path() and no host.
  [[nodiscard]] static IoResult<BrokerPtr> bind(std::string_view name);
  [[nodiscard]] static IoResult<BrokerPtr> bind_with_journal(std::string_view name,
                                                             const std::filesystem::path& journal);
  [[nodiscard]] static IoResult<BrokerPtr> bind_with_net(std::string_view name,
                                                         const std::filesystem::path& journal,
                                                         std::shared_ptr<NetHost> net);
  [[nodiscard]] static IoResult<BrokerPtr> bind_with_options(std::string_view name,
                                                             const std::filesystem::path& journal,
                                                             std::shared_ptr<NetHost> net,
                                                             std::size_t ring_cap);
  // The full constructor over an already bound listener (tests use it to
  // bind with listener options and to hand in the threads that client
  // requests start).
  [[nodiscard]] static IoResult<BrokerPtr> from_listener(platform::LocalListener listener,
                                                         const std::filesystem::path& journal,
                                                         std::shared_ptr<NetHost> net,
                                                         std::size_t ring_cap,
                                                         ThreadStarter& threads = ThreadStarter::system());

  // After an accept that failed for want of descriptors or memory, the loop
  // waits this long before the next one, doubling up to the maximum.
  inline static constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
  inline static constexpr std::chrono::milliseconds kAcceptBackoffMax{500};
  // The memory large requests freed goes back to the system once this long
  // has passed without one.
  inline static constexpr std::chrono::seconds kReleaseQuiet{1};
  // A client has this long from its connection to the end of its hello
  // frame; one that never says hello would hold a descriptor and a thread
  // for good.
  inline static constexpr std::chrono::seconds kHelloDeadline{5};

  // The accept loop: one detached thread per connection. Transient accept
  // errors (EMFILE, ENFILE, ENOBUFS, ENOMEM) are retried after a back-off,
  // and so is a connection whose thread cannot be started (it is closed);
  // returns only with the first other accept error.
  [[nodiscard]] static IoError serve(BrokerPtr self);
  // Accepts that failed for want of descriptors or memory so far.
  [[nodiscard]] std::uint64_t accept_backoffs() const { return accept_backoffs_.load(std::memory_order_relaxed); }

  // The child's process id of a live session.
  [[nodiscard]] std::optional<std::uint32_t> session_pid(std::uint64_t session_id) const;
  [[nodiscard]] std::size_t session_count() const;

  BrainRestartFlag& brain_restart() { return brain_restart_; }
  const std::shared_ptr<NetHost>& net() const { return net_; }
  const std::shared_ptr<EffectJournal>& journal() const { return journal_; }
  const SessionTablePtr& sessions() const { return sessions_; }
  std::size_t ring_cap() const { return ring_cap_; }
  const std::string& socket_path() const { return listener_.path(); }
  platform::QuietRelease& quiet_release() { return quiet_release_; }

  // The Envelope of one request body, parsed once the parse budget admits
  // it (it may wait for other connections' parses). For a large body the
  // lease is handed to `held`, to be given back once the envelope is gone.
  [[nodiscard]] IoResult<Envelope> decode_request(std::string body, ParseBudget::Lease& held);

  // Request handlers (dispatch table in broker.cc). The payload is the
  // request's own and goes when the handler returns: a handler may move its
  // long strings out rather than copy them.
  HandlerResult handle_spawn(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_subscribe(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_unsubscribe(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_input(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_resize(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_kill(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_sessions(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_endpoint_input(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_brain_restart(Json& payload, const ConnWriterPtr& conn);
  // Network requests (daemon/broker_net.cc).
  HandlerResult handle_net_status(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_dial(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_dial_loopback(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_pair_join(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_stream_open(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_stream_send(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_streams(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_stream_subscribe(Json& payload, const ConnWriterPtr& conn);
  HandlerResult handle_net_presence_subscribe(Json& payload, const ConnWriterPtr& conn);

  // Detaches `conn` from each remembered session still in the table (once
  // per occurrence). The sessions are looked up under the table lock and
  // detached after it is released, one session lock at a time: a detach may
  // publish to info.json, which must not hold up every other session.
  void cleanup_sessions(const std::vector<std::uint64_t>& session_ids, const ConnWriterPtr& conn);
  // Gives up `conn`'s stream subscriptions (once per remembered id, in
  // order) and its presence subscription where it still holds them. Nothing
  // without a network host.
  void cleanup_net(const std::vector<std::uint64_t>& stream_ids, bool presence,
                   const ConnWriterPtr& conn);

  Broker(platform::LocalListener listener, std::shared_ptr<NetHost> net,
         std::shared_ptr<EffectJournal> journal, std::size_t ring_cap,
         ThreadStarter& threads = ThreadStarter::system());

 private:
  platform::LocalListener listener_;
  const std::shared_ptr<NetHost> net_;  // set once at construction; may be empty
  SessionTablePtr sessions_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::shared_ptr<EffectJournal> journal_;
  const std::size_t ring_cap_;
  BrainRestartFlag brain_restart_;
  ThreadStarter* const threads_;  // connections and subscriber writers
  // What the connections' parses may hold at once: the process's one budget.
  ParseBudget parse_budget_;
  // Block pages every session's output ring draws on.
  const std::shared_ptr<RingPool> ring_pool_ = std::make_shared<RingPool>();
  platform::QuietRelease quiet_release_{kReleaseQuiet};
  std::atomic<std::uint64_t> accept_backoffs_{0};  // counted by serve(); read by tests
};

namespace broker {

// Body of one connection thread; returns when the connection ends.
void handle_connection(BrokerPtr broker, platform::Stream stream);

// One whole frame under the connection's lock; a failed write is ignored
// (it shows up as the end of the read side). A frame that cannot be encoded
// (over MAX_FRAME_LEN) is answered with an "error" event
// "{kind} not sent: {reason}" instead.
void send_frame(ConnWriter& conn, const Envelope& env);
// An "error" event carrying `message`.
void send_error(ConnWriter& conn, std::string_view message);

// The effect of one "input": offered to the translation capture first (kept
// while an event is pending), else pushed to the stdin queue. A full queue
// drops the chunk and raises backpressure; the effect still succeeds.
[[nodiscard]] IoResult<void> input_effect(const TranslationLink* link, InputChunk bytes,
                                          const std::shared_ptr<StdinQueue>& stdin);

// The journaled network effects: each runs the host's operation and, for a
// dial or a stream open, records what it produced under the op_id.
[[nodiscard]] IoResult<void> dial_effect(NetHost& host, const quic::EndpointAddr& address, std::uint64_t op_id);
[[nodiscard]] IoResult<void> open_stream_effect(NetHost& host, std::uint64_t conn_id, std::uint64_t op_id);
[[nodiscard]] IoResult<void> stream_send_effect(NetHost& host, std::uint64_t stream_id,
                                                std::vector<std::uint8_t> bytes, bool finish);
[[nodiscard]] Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id,
                                                  std::optional<std::uint64_t> op_id, bool applied_now);

// Waits for the child, sends "exit" to the session's subscribers, removes
// the session from the table.
void exit_watcher_thread(std::shared_ptr<Surface> surface, std::shared_ptr<SharedSession> session,
                         SessionTablePtr table, std::uint64_t session_id);

}  // namespace broker
}  // namespace qel
