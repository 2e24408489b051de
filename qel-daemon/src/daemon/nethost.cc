#include "daemon/nethost.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/nethost_state.h"
#include "daemon/seedproofx.h"
#include "net/endpoint.h"

namespace qel {

namespace nethost {

std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(d.count());
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out = fmt::format("{}", ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::string bound_text(std::chrono::milliseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \u2014 failing as an ordinary per-peer error",
      format_duration(bound));
}

// ---- Tasks -------------------------------------------------------------------

namespace {

std::string io_text(const IoError& e) { return e.text; }

// What the QUIC library answers a write or a finish on a finished stream.
IoError quic_finished_error() { return IoError(ErrorKind::Other, std::string(quic::STREAM_FINISHED_TEXT)); }

// The reason a connection closed to make room is given.
constexpr std::string_view kMadeRoomReason = "closed to make room for a newer connection";

// With the stream table's lock held.
void unreserve_locked(NetHostShared& shared, std::uint64_t conn_id, std::size_t n) {
  auto it = shared.open_streams.find(conn_id);
  if (it == shared.open_streams.end() || it->second < n) fatal("stream places given back twice");
  it->second -= n;
  if (it->second == 0) shared.open_streams.erase(it);
}

// Marks sides of a stream done; a stream done on both sides gives its
// connection's place back and joins the kept done streams, the oldest of
// which leave the table past the bound (into `gone`, to be dropped after
// the lock). A QUIC send half is let go as soon as it is done, answering
// from then on with `why` (a finished stream's text when null). Runs on the
// runtime, where send halves are used.
void settle_locked(NetHostShared* shared, std::uint64_t stream_id, bool recv, bool send, const IoError* why,
                   std::shared_ptr<StreamSend>& drop, std::vector<std::shared_ptr<StreamEntry>>& gone) {
  auto it = shared->streams.find(stream_id);
  if (it == shared->streams.end()) return;
  StreamEntry& e = *it->second;
  e.recv_done = e.recv_done || recv;
  if (send) {
    e.send_done = true;
    if (e.send && std::holds_alternative<quic::SendStream>(*e.send)) {
      drop = std::move(e.send);
      e.send_gone = why ? *why : quic_finished_error();
    } else if (e.send_gone && why) {
      e.send_gone = *why;  // let go earlier; its connection has closed since
    }
  }
  if (e.retired || !e.recv_done || !e.send_done) return;
  e.retired = true;
  if (std::exchange(e.holds_place, false)) unreserve_locked(*shared, e.conn_id, 1);
  {
    std::lock_guard state_lock(e.state->mu);
    e.retired_bytes = e.state->state.held_bytes;
  }
  shared->retired.push_back(stream_id);
  shared->retired_bytes += e.retired_bytes;
  while (!shared->retired.empty() && (shared->retired.size() > shared->limits.retained_streams ||
                                      shared->retired_bytes > shared->limits.retained_bytes)) {
    auto old = shared->streams.find(shared->retired.front());
    shared->retired.pop_front();
    if (old == shared->streams.end()) continue;
    shared->retired_bytes -= old->second->retired_bytes;
    gone.push_back(std::move(old->second));
    shared->streams.erase(old);
  }
}

void settle(const NetHostSharedPtr& shared, std::uint64_t stream_id, bool recv, bool send,
            const IoError* why = nullptr) {
  // Let go after the lock; a backlog that goes hands its pages back then.
  std::shared_ptr<StreamSend> drop;
  std::vector<std::shared_ptr<StreamEntry>> gone;
  std::lock_guard lock(shared->streams_mu);
  settle_locked(shared.get(), stream_id, recv, send, why, drop, gone);
}

Json addr_json(const quic::EndpointAddr& addr) {
  if (addr.addrs.empty()) return nullptr;
  return quic::to_json(addr);
}

std::string first_ip(const quic::EndpointAddr& addr) {
  for (const auto& a : addr.addrs) {
    if (const auto* ip = std::get_if<quic::IpAddr>(&a)) return ip_of(ip->text);
  }
  return {};
}

// Connections with a stream open (or being opened): they are in use.
std::set<std::uint64_t> busy_conns(NetHostShared& shared) {
  std::set<std::uint64_t> busy;
  std::lock_guard lock(shared.streams_mu);
  for (const auto& [id, n] : shared.open_streams) {
    if (n > 0) busy.insert(id);
  }
  return busy;
}

// The connections to close, oldest first, so that one more of `origin`
// fits every cap that applies to it; the refusal of the first cap held by
// busy connections only. With the connection table's lock held.
IoResult<std::vector<std::uint64_t>> make_room_locked(const NetHostShared& shared, ConnOrigin origin,
                                                     const std::string& peer, const std::string& ip,
                                                     const std::set<std::uint64_t>& busy) {
  const NetHostLimits& l = shared.limits;
  std::vector<std::uint64_t> victims;
  auto fit = [&](auto in_cap, std::size_t max, auto refusal) -> IoResult<void> {
    std::size_t held = 0;
    std::vector<std::uint64_t> idle;
    for (const auto& [id, e] : shared.conns) {
      if (!e.connection || !in_cap(e) || std::find(victims.begin(), victims.end(), id) != victims.end()) continue;
      ++held;
      if (!busy.contains(id)) idle.push_back(id);  // the table is in id order: oldest first
    }
    if (held < max) return {};
    const std::size_t need = held + 1 - max;
    if (idle.size() < need) return io_error(ErrorKind::Other, refusal());
    victims.insert(victims.end(), idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(need));
    return {};
  };
  auto of = [](ConnOrigin o) { return [o](const ConnEntry& e) { return e.origin == o; }; };
  if (origin == ConnOrigin::Dialed) {
    if (auto r = fit(of(ConnOrigin::Dialed), l.max_dialed_conns, [&] { return too_many_conns_text(l.max_dialed_conns); });
        !r) {
      return std::unexpected(r.error());
    }
    return victims;
  }
  auto adopted = of(ConnOrigin::Adopted);
  auto same_peer = [&](const ConnEntry& e) { return adopted(e) && e.remote_id_hex == peer; };
  auto same_ip = [&](const ConnEntry& e) { return adopted(e) && !ip.empty() && e.remote_ip == ip; };
  if (auto r = fit(same_peer, l.max_adopted_per_peer,
                   [&] { return too_many_from_peer_text(peer, l.max_adopted_per_peer); });
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = fit(same_ip, ip.empty() ? SIZE_MAX : l.max_adopted_per_ip,
                   [&] { return too_many_from_address_text(ip, l.max_adopted_per_ip); });
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = fit(adopted, l.max_adopted_conns, [&] { return too_many_adopted_text(l.max_adopted_conns); }); !r) {
    return std::unexpected(r.error());
  }
  return victims;
}

// Whether a dial could be kept: spares a handshake that could not.
IoResult<void> check_dial_room(NetHostShared& shared) {
  const std::set<std::uint64_t> busy = busy_conns(shared);
  std::lock_guard lock(shared.conns_mu);
  auto room = make_room_locked(shared, ConnOrigin::Dialed, {}, {}, busy);
  if (!room) return std::unexpected(std::move(room.error()));
  return {};
}

// One line for a stream the system had no memory for; the line itself may
// find none.
void refused_for_memory(std::optional<std::uint64_t> stream_id) noexcept {
  try {
    if (stream_id) {
      diag_line(fmt::format("NET_STREAM_REFUSED: stream {}: no memory for its next chunk; it ends here", *stream_id));
    } else {
      diag_line("NET_STREAM_REFUSED: a stream a peer opened: no memory to register it");
    }
  } catch (...) {
  }
}

quic::Task<void> watch_closed(NetHostSharedPtr shared, quic::Connection connection, std::uint64_t conn_id,
                              std::string remote_id_hex) {
  const quic::CloseInfo info = co_await connection.closed();
  connection = quic::Connection();  // this task no longer holds it
  {
    std::lock_guard lock(shared->conns_mu);
    shared->conns.erase(conn_id);
  }
  // Nothing can be sent on its streams any more: their send halves go, so
  // the kept entries do not hold the closed connection, and from now on
  // they answer with the connection's end, as the library does.
  const IoError why(ErrorKind::Other, info.text());
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(shared->streams_mu);
    for (const auto& [id, e] : shared->streams) {
      if (e->conn_id == conn_id && (!e->send_done || e->send_gone)) ids.push_back(id);
    }
  }
  for (std::uint64_t id : ids) settle(shared, id, false, true, &why);
  std::lock_guard lock(shared->presence_mu);
  shared->presence.record("disconnected", conn_id, remote_id_hex);
}

quic::Task<void> accept_streams(NetHostSharedPtr shared, quic::Connection connection, std::uint64_t conn_id,
                                std::string remote_id_hex) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    // The transport bounds what a peer has open (quic::MAX_PEER_BIDI_STREAMS):
    // a peer past it waits for credit, and its open fails at its end.
    (void)reserve_streams(*shared, conn_id, 1);
    try {
      (void)register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(bi->send)),
                            StreamRecv(std::move(bi->recv)), false);
    } catch (const std::bad_alloc&) {
      // Refused: its halves go with `bi`, the connection's other streams stay.
      unreserve_streams(*shared, conn_id, 1);
      refused_for_memory(std::nullopt);
    }
  }
}

quic::Task<void> read_stream(NetHostSharedPtr shared, StreamRecv recv, std::shared_ptr<SharedStreamState> state) {
  const std::uint64_t stream_id = state->state.stream_id;
  for (;;) {
    // A pipe hands over the chunks its writer put in, so an idle stream
    // holds no read buffer.
    IoResult<std::optional<std::vector<std::uint8_t>>> chunk;
    bool no_memory = false;
    try {
      if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
        chunk = co_await quic_recv->read(STREAM_READ_CHUNK);
      } else {
        chunk = co_await std::get<quic::PipeReader>(recv).read_chunk(STREAM_READ_CHUNK);
      }
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
    // The end, a read error, or no memory for this stream's next chunk:
    // the stream ends here, the rest of the host goes on.
    bool ended = no_memory || !chunk || !*chunk;
    PushOutcome pushed = PushOutcome::Kept;
    {
      std::lock_guard lock(state->mu);
      if (!ended) {
        pushed = state->state.push(**chunk);
        ended = pushed == PushOutcome::NoMemory;
      }
      if (ended) state->state.finish();
    }
    if (pushed == PushOutcome::OverBudget) shared->budget->trim();
    if (no_memory || pushed == PushOutcome::NoMemory) refused_for_memory(stream_id);
    if (ended) break;
  }
  recv = StreamRecv();  // the receive half goes before the stream is settled
  settle(shared, stream_id, true, false);
}

quic::Task<IoResult<std::uint64_t>> open_quic_stream(quic::Connection connection, NetHostSharedPtr shared,
                                                     std::uint64_t conn_id, std::string remote_id_hex) {
  // No bound of the host's: the peer's stream credit bounds it, and an open
  // past it waits under the operation bound.
  (void)reserve_streams(*shared, conn_id, 1);
  // Given back if the open fails or the bound cuts it off.
  struct Reservation {
    NetHostShared* shared;
    std::uint64_t conn_id;
    bool held = true;
    ~Reservation() {
      if (held) unreserve_streams(*shared, conn_id, 1);
    }
  } reservation{shared.get(), conn_id};
  auto bi = co_await connection.open_bi();
  if (!bi) co_return io_error(ErrorKind::Other, io_text(bi.error()));
  reservation.held = false;
  co_return register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(bi->send)),
                            StreamRecv(std::move(bi->recv)), true);
}

IoResult<void> finish_stream(StreamSend& send) {
  if (auto* s = std::get_if<quic::SendStream>(&send)) {
    auto r = s->finish();
    if (!r) return io_error(ErrorKind::Other, io_text(r.error()));
    return {};
  }
  std::get<quic::PipeWriter>(send).shutdown();
  return {};
}

// A loopback end that can be finished without anyone noticing a loss: no
// send on it queued or under way, nothing of it in flight, no subscriber
// and no subscription under way. With the stream table's lock held, under
// which sends and subscriptions are counted in and out, on the runtime,
// where pipes are written.
bool idle_end_locked(const StreamEntry& e) {
  if (e.sends > 0 || e.subscribing > 0) return false;
  if (const auto* w = e.send ? std::get_if<quic::PipeWriter>(e.send.get()) : nullptr; w && w->in_flight() > 0) {
    return false;
  }
  std::lock_guard lock(e.state->mu);
  return !e.state->state.subscriber;
}

quic::Task<IoResult<std::uint64_t>> open_loopback_stream(NetHostSharedPtr shared, std::uint64_t conn_id,
                                                         std::string remote_id_hex) {
  const std::size_t max = shared->limits.max_loopback_streams;
  if (!reserve_streams(*shared, conn_id, 2, max) &&
      !(finish_idle_pair(*shared, conn_id) && reserve_streams(*shared, conn_id, 2, max))) {
    co_return io_error(ErrorKind::Other, too_many_streams_text(conn_id, max));
  }
  auto [a, b] = quic::pipe(co_await asio::this_coro::executor, shared->limits.loopback_pipe_bytes);
  auto [a_read, a_write] = std::move(a).split();
  auto [b_read, b_write] = std::move(b).split();
  const std::uint64_t peer = register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(b_write)),
                                             StreamRecv(std::move(b_read)), false);
  const std::uint64_t local = register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(a_write)),
                                              StreamRecv(std::move(a_read)), true);
  {
    std::lock_guard lock(shared->streams_mu);
    auto l = shared->streams.find(local), p = shared->streams.find(peer);
    if (l != shared->streams.end() && p != shared->streams.end()) {
      l->second->pair = peer;
      p->second->pair = local;
    }
  }
  co_return local;
}

quic::Task<IoResult<void>> write_stream(StreamSend& send, std::span<const std::uint8_t> bytes) {
  if (auto* s = std::get_if<quic::SendStream>(&send)) {
    auto r = co_await s->write_all(bytes);
    if (!r) co_return io_error(ErrorKind::Other, io_text(r.error()));
    co_return IoResult<void>{};
  }
  co_return co_await std::get<quic::PipeWriter>(send).write_all(bytes);
}

quic::Task<IoResult<void>> send_on_stream(NetHostSharedPtr shared, std::shared_ptr<StreamEntry> entry,
                                          std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) {
  auto guard = co_await entry->send_lock->lock();
  if (bytes.empty() && !finish) co_return IoResult<void>{};
  // Held by this send: settling the stream meanwhile only drops the entry's.
  std::shared_ptr<StreamSend> send = entry->send;
  if (!send) {
    // A QUIC send half let go answers as the library did when it went.
    std::lock_guard lock(shared->streams_mu);
    co_return std::unexpected(entry->send_gone.value_or(quic_finished_error()));
  }
  if (!bytes.empty()) {
    auto r = co_await write_stream(*send, bytes);
    // A send half that failed carries nothing more.
    if (!r) {
      settle(shared, stream_id, false, true, &r.error());
      co_return r;
    }
  }
  if (finish) {
    auto r = finish_stream(*send);
    settle(shared, stream_id, false, true, r ? nullptr : &r.error());
    if (!r) co_return r;
  }
  co_return IoResult<void>{};
}

}  // namespace

// Finishes the oldest loopback pair that holds places and whose ends are
// both idle, as a finish of each end does: both ends read their end, stay
// listed and replayable, and their places are free at once. False when no
// pair is idle. The check and the finish are one step under the stream
// table's lock, so no send or subscription can slip in between.
bool finish_idle_pair(NetHostShared& shared, std::uint64_t conn_id) {
  // Let go after the lock, as settle() does.
  std::shared_ptr<StreamSend> drop;
  std::vector<std::shared_ptr<StreamEntry>> gone;
  std::lock_guard lock(shared.streams_mu);
  for (const auto& [id, e] : shared.streams) {  // in id order: oldest first
    if (e->conn_id != conn_id || !e->initiated_locally || e->pair == 0) continue;
    auto other = shared.streams.find(e->pair);
    if (other == shared.streams.end() || !(e->holds_place || other->second->holds_place)) continue;
    const std::shared_ptr<StreamEntry> local = e, peer = other->second;
    if (!idle_end_locked(*local) || !idle_end_locked(*peer)) continue;
    for (StreamEntry* end : {local.get(), peer.get()}) {
      if (end->send) (void)finish_stream(*end->send);
      // The place is free at once; an end whose reader has already ended is
      // done now, the other once its reader reads the end.
      if (std::exchange(end->holds_place, false)) unreserve_locked(shared, conn_id, 1);
      settle_locked(&shared, end->state->state.stream_id, false, true, nullptr, drop, gone);
    }
    return true;
  }
  return false;
}

std::string too_many_conns_text(std::size_t max) {
  return fmt::format("too many connections (the host holds at most {})", max);
}

std::string too_many_adopted_text(std::size_t max) {
  return fmt::format("too many incoming connections (the host holds at most {})", max);
}

std::string too_many_from_peer_text(std::string_view remote_id_hex, std::size_t max) {
  return fmt::format("too many connections from peer {} (at most {} at once)", remote_id_hex, max);
}

std::string too_many_from_address_text(std::string_view ip, std::size_t max) {
  return fmt::format("too many connections from {} (at most {} at once)", ip, max);
}

std::string too_many_streams_text(std::uint64_t conn_id, std::size_t max) {
  return fmt::format("too many streams open on conn {} (at most {} at once)", conn_id, max);
}

std::string ip_of(std::string_view socket_addr) {
  std::string_view host;
  if (socket_addr.starts_with('[')) {
    const auto close = socket_addr.find(']');
    if (close == std::string_view::npos) return {};
    host = socket_addr.substr(1, close - 1);
    constexpr std::string_view kMapped = "::ffff:";
    if (host.size() > kMapped.size() && host.substr(0, kMapped.size()) == kMapped &&
        host.find('.') != std::string_view::npos) {
      host.remove_prefix(kMapped.size());
    }
  } else {
    const auto colon = socket_addr.rfind(':');
    if (colon == std::string_view::npos || socket_addr.find(':') != colon) return {};
    host = socket_addr.substr(0, colon);
  }
  return std::string(host);
}

bool reserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n, std::size_t max) {
  std::lock_guard lock(shared.streams_mu);
  std::size_t& open = shared.open_streams[conn_id];
  if (open > max || n > max - open) {
    if (open == 0) shared.open_streams.erase(conn_id);
    return false;
  }
  open += n;
  return true;
}

void unreserve_streams(NetHostShared& shared, std::uint64_t conn_id, std::size_t n) {
  std::lock_guard lock(shared.streams_mu);
  unreserve_locked(shared, conn_id, n);
}

IoResult<std::pair<std::uint64_t, std::string>> register_conn(const NetHostSharedPtr& shared,
                                                             const quic::Connection& connection,
                                                             std::set<std::string> subnets, ConnOrigin origin) {
  // The handshake proved possession of the key, but a peer may still present
  // bytes that are no valid point; that fails this connection only.
  auto key = identity::public_key_from_bytes(connection.remote_id().bytes);
  if (!key) return io_error(ErrorKind::Other, fmt::format("peer id is not a valid key: {}", key.error().text()));
  std::string remote_id_hex = identity::public_key_hex(*key);
  const quic::EndpointAddr remote = endpoint::remote_addr(connection);
  std::string ip = origin == ConnOrigin::Adopted ? first_ip(remote) : std::string();
  // Stream places change only on the runtime, where this runs: the busy set
  // stays true until the table below is changed.
  const std::set<std::uint64_t> busy = busy_conns(*shared);
  std::vector<quic::Connection> made_room;  // closed after the lock
  std::uint64_t conn_id = 0;
  {
    std::lock_guard lock(shared->conns_mu);
    if (shared->closed) return io_error(ErrorKind::Other, "host closing");
    auto room = make_room_locked(*shared, origin, remote_id_hex, ip, busy);
    if (!room) {
      quic::Connection(connection).close(0, room.error().text);
      return std::unexpected(std::move(room.error()));
    }
    // Out of the table at once, so the place is free now; the close watcher
    // records "disconnected" once the connection has gone.
    for (std::uint64_t id : *room) {
      auto it = shared->conns.find(id);
      made_room.push_back(*it->second.connection);
      shared->conns.erase(it);
    }
    conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    shared->conns.insert_or_assign(
        conn_id, ConnEntry{remote_id_hex, connection, std::move(subnets), addr_json(remote), origin, std::move(ip)});
  }
  for (auto& c : made_room) c.close(0, kMadeRoomReason);
  {
    std::lock_guard lock(shared->presence_mu);
    shared->presence.record("connected", conn_id, remote_id_hex);
  }
  quic::spawn_detached(shared->ex, watch_closed(shared, connection, conn_id, remote_id_hex));
  quic::spawn_detached(shared->ex, accept_streams(shared, connection, conn_id, remote_id_hex));
  return std::pair{conn_id, std::move(remote_id_hex)};
}

std::uint64_t register_stream(const NetHostSharedPtr& shared, std::uint64_t conn_id, const std::string& remote_id_hex,
                              StreamSend send, StreamRecv recv, bool initiated_locally) {
  const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto state = make_stream_state(stream_id, BacklogBounds{shared->limits.backlog_cap, shared->budget,
                                                         BacklogHolder{remote_id_hex, conn_id, stream_id},
                                                         shared->pool});
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote_id_hex;
  entry->conn_id = conn_id;
  entry->send = std::make_shared<StreamSend>(std::move(send));
  entry->send_lock = std::make_shared<quic::AsyncMutex>(shared->ex);
  entry->state = state;
  entry->initiated_locally = initiated_locally;
  // Its reader is made before the stream is listed: whatever fails for
  // want of memory fails before anything is listed, and the caller gives
  // the stream's place back.
  auto reader = read_stream(shared, std::move(recv), std::move(state));
  bool conn_gone = false;
  {
    // A connection that closed while its stream was being opened has been
    // settled already; this stream is settled here. Both run on the
    // runtime, so nothing closes between this look and the insert.
    std::lock_guard lock(shared->conns_mu);
    conn_gone = !shared->conns.contains(conn_id);
  }
  {
    std::lock_guard lock(shared->streams_mu);
    if (shared->closed) return stream_id;  // dropped here, on the runtime
    shared->streams.insert_or_assign(stream_id, std::move(entry));
  }
  if (conn_gone) settle(shared, stream_id, false, true);
  quic::spawn_detached(shared->ex, std::move(reader));
  return stream_id;
}

quic::Task<IoResult<std::set<std::string>>> prove_membership(quic::Connection connection,
                                                             identity::PublicKey own_key,
                                                             MembershipProvider membership,
                                                             std::optional<MeshHooks> hooks, Json own_addr) {
  auto memberships = (*membership)();
  auto proven = co_await seedproofx::exchange(std::move(connection), std::move(own_key), SeedProofRole::Dialer,
                                              std::move(memberships), std::move(hooks), std::move(own_addr));
  if (!proven) co_return io_error(ErrorKind::Other, std::string(kSeedProofFailed));
  co_return std::move(*proven);
}

quic::Task<IoResult<std::pair<std::uint64_t, std::string>>> dial_task(DialInputs in, quic::EndpointAddr address) {
  auto conn = co_await endpoint::connect_net(in.endpoint, std::move(address));
  if (!conn) co_return std::unexpected(conn.error().to_io_error());
  std::set<std::string> subnets;
  if (in.membership) {
    auto proven = co_await prove_membership(*conn, in.own_key, in.membership, std::move(in.hooks),
                                            std::move(in.own_addr));
    // The connection handle is dropped unregistered, which closes it.
    if (!proven) co_return std::unexpected(std::move(proven.error()));
    subnets = std::move(*proven);
  }
  co_return register_conn(in.shared, *conn, std::move(subnets), ConnOrigin::Dialed);
}

}  // namespace nethost

// ---- NetHost -------------------------------------------------------------------

NetHost::NetHost(std::unique_ptr<quic::Runtime> runtime, quic::Endpoint endpoint, NetHostSharedPtr shared,
                 MembershipProvider membership, std::chrono::milliseconds op_bound)
    : runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      own_key_(endpoint::public_key(endpoint_)),
      membership_(std::move(membership)),
      op_bound_ms_(static_cast<std::uint64_t>(op_bound.count())) {}

IoResult<std::shared_ptr<NetHost>> NetHost::build(NetHostConfig config) {
  auto runtime = std::make_unique<quic::Runtime>();
  quic::EndpointConfig ep_config;
  auto seed = identity::secret_key_bytes(config.secret);
  std::copy(seed.begin(), seed.end(), ep_config.secret.begin());
  sodium_memzero(seed.data(), seed.size());  // bind wipes the config's copy; this one is ours
  ep_config.bind_addr = config.bind_addr;
  ep_config.alpns = {std::string(endpoint::MESH_ALPN)};
  ep_config.directory = std::move(config.directory);
  ep_config.handshake_timeout = config.handshake_timeout;
  // Binding touches the endpoint's executor state: do it on the runtime.
  auto ex = runtime->executor();
  auto bound = runtime->block_on([](asio::any_io_executor x, quic::EndpointConfig c) -> quic::Task<IoResult<quic::Endpoint>> {
    co_return quic::Endpoint::bind(x, std::move(c));
  }(ex, std::move(ep_config)));
  if (!bound) return std::unexpected(NetError::bind(bound.error().text).to_io_error());
  auto shared = std::make_shared<NetHostShared>(ex, config.presence_cap, config.first_presence_seq, config.limits);
  auto host = std::make_shared<NetHost>(std::move(runtime), std::move(*bound), std::move(shared),
                                        std::move(config.membership), config.op_bound);
  host->join_options_ = std::move(config.pair_join);
  return host;
}

pairhost::JoinResult NetHost::pair_join(std::string subnet, std::string code,
                                        std::optional<quic::EndpointAddr> responder) {
  return pairhost::run_pair_join(*runtime_, endpoint_, std::move(subnet), std::move(code), std::move(responder),
                                 join_options_);
}

NetHost::~NetHost() {
  // Close everything on the runtime, and drop the tables there, so that the
  // tasks end and no handle outlives the runtime.
  runtime_->block_on([](quic::Endpoint ep, NetHostSharedPtr shared) -> quic::Task<void> {
    ep.close();
    shared->closed = true;
    std::map<std::uint64_t, ConnEntry> conns;
    std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
    {
      std::lock_guard lock(shared->conns_mu);
      conns.swap(shared->conns);
    }
    {
      std::lock_guard lock(shared->streams_mu);
      streams.swap(shared->streams);
    }
    for (auto& [id, c] : conns) {
      if (c.connection) c.connection->close(0, "host closing");
    }
    co_return;
  }(endpoint_, shared_));
  endpoint_ = quic::Endpoint();
  runtime_.reset();
}

IoResult<std::pair<std::uint64_t, std::string>> NetHost::dial(const quic::EndpointAddr& address) {
  // Checked again at registration, where room is made.
  if (auto room = nethost::check_dial_room(*shared_); !room) return std::unexpected(std::move(room.error()));
  nethost::DialInputs in{endpoint::clone_handle(endpoint_), shared_, own_key_, membership_, std::nullopt, nullptr};
  {
    std::lock_guard lock(hooks_mu_);
    in.hooks = mesh_hooks_;
  }
  in.own_addr = endpoint_addr();
  return run_bounded(nethost::dial_task(std::move(in), address));
}

IoResult<std::pair<std::uint64_t, std::string>> NetHost::adopt(quic::Connection connection,
                                                                std::set<std::string> subnets) {
  return runtime_->block_on(
      [](NetHostSharedPtr shared, quic::Connection c,
         std::set<std::string> s) -> quic::Task<IoResult<std::pair<std::uint64_t, std::string>>> {
        co_return nethost::register_conn(shared, c, std::move(s), ConnOrigin::Adopted);
      }(shared_, std::move(connection), std::move(subnets)));
}

std::pair<std::uint64_t, std::string> NetHost::dial_loopback() {
  std::string remote_id_hex = identity::public_key_hex(own_key_);
  std::lock_guard slot(loopback_mu_);
  if (loopback_conn_) return {*loopback_conn_, remote_id_hex};
  const std::uint64_t conn_id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared_->conns_mu);
    shared_->conns.insert_or_assign(conn_id, ConnEntry{remote_id_hex, std::nullopt, {}, nullptr, ConnOrigin::Dialed, {}});
  }
  loopback_conn_ = conn_id;
  return {conn_id, remote_id_hex};
}

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  std::optional<quic::Connection> connection;
  std::string remote_id_hex;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return io_error(ErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    connection = it->second.connection;
    remote_id_hex = it->second.remote_id_hex;
  }
  if (!connection) {
    return runtime_->block_on(nethost::open_loopback_stream(shared_, conn_id, std::move(remote_id_hex)));
  }
  return run_bounded(nethost::open_quic_stream(std::move(*connection), shared_, conn_id, std::move(remote_id_hex)));
}

IoResult<void> NetHost::send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
  return send_owned(stream_id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), finish);
}

IoResult<void> NetHost::send_owned(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) {
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) {
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    entry = it->second;
    ++entry->sends;  // from here on its loopback pair is not idle
  }
  auto r = run_bounded(nethost::send_on_stream(shared_, entry, stream_id, std::move(bytes), finish));
  std::lock_guard lock(shared_->streams_mu);
  --entry->sends;
  return r;
}

std::vector<NetStreamInfo> NetHost::stream_infos() const {
  std::vector<NetStreamInfo> out;
  std::lock_guard lock(shared_->streams_mu);
  out.reserve(shared_->streams.size());
  for (const auto& [id, entry] : shared_->streams) {
    std::lock_guard state_lock(entry->state->mu);
    const StreamState& st = entry->state->state;
    out.push_back(NetStreamInfo{st.stream_id, entry->conn_id, entry->remote_id_hex, st.next_seq, st.finished,
                                entry->initiated_locally});
  }
  return out;
}

std::size_t NetHost::conn_count() const {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

std::string NetHost::endpoint_id_hex() const { return identity::public_key_hex(own_key_); }

Json NetHost::endpoint_addr() const { return quic::to_json(endpoint::local_addr(endpoint_)); }

std::optional<std::string> NetHost::conn_remote_id_hex(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

Json NetHost::conn_remote_addr(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return nullptr;
  return it->second.remote_addr;
}

std::optional<std::set<std::string>> NetHost::conn_subnets(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.subnets;
}

std::optional<std::uint64_t> NetHost::applied_dial(std::uint64_t op_id) const {
  std::lock_guard lock(dial_ops_mu_);
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_dial(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lock(dial_ops_mu_);
  dial_ops_.insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> NetHost::applied_stream_open(std::uint64_t op_id) const {
  std::lock_guard lock(stream_open_ops_mu_);
  auto it = stream_open_ops_.find(op_id);
  if (it == stream_open_ops_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_stream_open(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lock(stream_open_ops_mu_);
  stream_open_ops_.insert_or_assign(op_id, stream_id);
}

std::chrono::milliseconds NetHost::op_bound() const {
  return std::chrono::milliseconds(op_bound_ms_.load(std::memory_order_relaxed));
}

void NetHost::set_op_bound(std::chrono::milliseconds bound) {
  op_bound_ms_.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

void NetHost::subscribe_presence(const ConnWriterPtr& writer, std::uint64_t from_seq) {
  auto sub = shared_->lanes->acquire(writer);
  std::optional<nethost::Subscriber> old;
  std::lock_guard lock(shared_->presence_mu);
  old = shared_->presence.subscribe(std::move(sub), from_seq);
}

void NetHost::unsubscribe_presence(const ConnWriterPtr& writer) {
  std::optional<nethost::Subscriber> old;
  std::lock_guard lock(shared_->presence_mu);
  old = shared_->presence.unsubscribe(writer);
}

IoResult<void> NetHost::subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                         std::uint64_t from_seq) {
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) {
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    entry = it->second;
    ++entry->subscribing;  // from here on its loopback pair is not idle
  }
  auto sub = shared_->lanes->acquire(writer);
  std::optional<nethost::Subscriber> old;
  {
    std::lock_guard lock(entry->state->mu);
    old = entry->state->state.subscribe(std::move(sub), from_seq);
  }
  std::lock_guard lock(shared_->streams_mu);
  --entry->subscribing;
  return {};
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer) {
  std::shared_ptr<SharedStreamState> state;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return;
    state = it->second->state;
  }
  std::optional<nethost::Subscriber> old;
  std::lock_guard lock(state->mu);
  old = state->state.unsubscribe(writer);
}

void NetHost::set_mesh_hooks(std::optional<MeshHooks> hooks) {
  std::lock_guard lock(hooks_mu_);
  mesh_hooks_ = std::move(hooks);
}

}  // namespace qel
