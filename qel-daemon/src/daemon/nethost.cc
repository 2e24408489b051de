#include "daemon/nethost.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/seedproofx.h"
#include "net/endpoint.h"
#include "proto/thread.h"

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
  lanes_->offer(*lane_, std::make_shared<const std::string>(std::move(*bytes)));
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

void StreamState::push(std::span<const std::uint8_t> bytes) {
  if (next_seq == UINT64_MAX) fatal("stream seq overflow");
  const std::uint64_t seq = next_seq++;
  backlog.emplace_back(seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  while (backlog.size() > cap) backlog.pop_front();
  if (subscriber) subscriber->push(msg::net_stream_data_envelope(stream_id, seq, std::as_bytes(bytes)));
}

void StreamState::finish() {
  finished = true;
  if (subscriber) subscriber->push(msg::net_stream_eof_envelope(stream_id, next_seq));
}

std::optional<nethost::Subscriber> StreamState::subscribe(nethost::Subscriber sub, std::uint64_t from_seq) {
  std::optional<nethost::Subscriber> old = std::exchange(subscriber, std::move(sub));
  for (const auto& [seq, bytes] : backlog) {
    if (seq >= from_seq) {
      subscriber->push(msg::net_stream_data_envelope(stream_id, seq, std::as_bytes(std::span(bytes))));
    }
  }
  if (finished) subscriber->push(msg::net_stream_eof_envelope(stream_id, next_seq));
  return old;
}

std::optional<nethost::Subscriber> StreamState::unsubscribe(const ConnWriterPtr& writer) {
  if (!subscriber || subscriber->writer() != writer) return std::nullopt;
  return std::exchange(subscriber, std::nullopt);
}

NetHostShared::NetHostShared(asio::any_io_executor executor, std::size_t presence_cap,
                             std::uint64_t first_presence_seq, std::size_t backlog)
    : ex(std::move(executor)), backlog_cap(backlog) {
  presence.cap = presence_cap;
  presence.next_seq = first_presence_seq;
}

// ---- Tasks -------------------------------------------------------------------

namespace nethost {

namespace {

std::string io_text(const IoError& e) { return e.text; }

Json addr_json(const quic::EndpointAddr& addr) {
  if (addr.addrs.empty()) return nullptr;
  return quic::to_json(addr);
}

quic::Task<void> watch_closed(NetHostSharedPtr shared, quic::Connection connection, std::uint64_t conn_id,
                              std::string remote_id_hex) {
  (void)co_await connection.closed();
  {
    std::lock_guard lock(shared->conns_mu);
    shared->conns.erase(conn_id);
  }
  std::lock_guard lock(shared->presence_mu);
  shared->presence.record("disconnected", conn_id, remote_id_hex);
}

quic::Task<void> accept_streams(NetHostSharedPtr shared, quic::Connection connection, std::uint64_t conn_id,
                                std::string remote_id_hex) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    (void)register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(bi->send)),
                          StreamRecv(std::move(bi->recv)), false);
  }
}

quic::Task<void> read_stream(StreamRecv recv, std::shared_ptr<SharedStreamState> state) {
  if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
    for (;;) {
      auto chunk = co_await quic_recv->read(STREAM_READ_CHUNK);
      std::lock_guard lock(state->mu);
      if (!chunk || !*chunk) {
        state->state.finish();
        co_return;
      }
      state->state.push(**chunk);
    }
  }
  auto& pipe = std::get<quic::PipeReader>(recv);
  std::vector<std::uint8_t> buf(STREAM_READ_CHUNK);
  for (;;) {
    auto n = co_await pipe.read(buf);
    std::lock_guard lock(state->mu);
    if (!n || *n == 0) {
      state->state.finish();
      co_return;
    }
    state->state.push(std::span(buf.data(), *n));
  }
}

quic::Task<IoResult<std::uint64_t>> open_quic_stream(quic::Connection connection, NetHostSharedPtr shared,
                                                     std::uint64_t conn_id, std::string remote_id_hex) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return io_error(ErrorKind::Other, io_text(bi.error()));
  co_return register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(bi->send)),
                            StreamRecv(std::move(bi->recv)), true);
}

quic::Task<IoResult<std::uint64_t>> open_loopback_stream(NetHostSharedPtr shared, std::uint64_t conn_id,
                                                         std::string remote_id_hex) {
  auto [a, b] = quic::pipe(co_await asio::this_coro::executor, LOOPBACK_PIPE_BYTES);
  auto [a_read, a_write] = std::move(a).split();
  auto [b_read, b_write] = std::move(b).split();
  (void)register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(b_write)),
                        StreamRecv(std::move(b_read)), false);
  co_return register_stream(shared, conn_id, remote_id_hex, StreamSend(std::move(a_write)),
                            StreamRecv(std::move(a_read)), true);
}

quic::Task<IoResult<void>> write_stream(StreamSend& send, std::span<const std::uint8_t> bytes) {
  if (auto* s = std::get_if<quic::SendStream>(&send)) {
    auto r = co_await s->write_all(bytes);
    if (!r) co_return io_error(ErrorKind::Other, io_text(r.error()));
    co_return IoResult<void>{};
  }
  co_return co_await std::get<quic::PipeWriter>(send).write_all(bytes);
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

quic::Task<IoResult<void>> send_on_stream(std::shared_ptr<StreamEntry> entry, std::vector<std::uint8_t> bytes,
                                          bool finish) {
  auto guard = co_await entry->send_lock->lock();
  if (!bytes.empty()) {
    auto r = co_await write_stream(*entry->send, bytes);
    if (!r) co_return r;
  }
  if (finish) {
    if (auto r = finish_stream(*entry->send); !r) co_return r;
  }
  co_return IoResult<void>{};
}

}  // namespace

IoResult<std::pair<std::uint64_t, std::string>> register_conn(const NetHostSharedPtr& shared,
                                                             const quic::Connection& connection,
                                                             std::set<std::string> subnets) {
  // The handshake proved possession of the key, but a peer may still present
  // bytes that are no valid point; that fails this connection only.
  auto key = identity::public_key_from_bytes(connection.remote_id().bytes);
  if (!key) return io_error(ErrorKind::Other, fmt::format("peer id is not a valid key: {}", key.error().text()));
  std::string remote_id_hex = identity::public_key_hex(*key);
  const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared->conns_mu);
    if (shared->closed) return io_error(ErrorKind::Other, "host closing");
    shared->conns.insert_or_assign(
        conn_id, ConnEntry{remote_id_hex, connection, std::move(subnets), addr_json(endpoint::remote_addr(connection))});
  }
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
  auto state = std::make_shared<SharedStreamState>(stream_id, shared->backlog_cap);
  auto entry = std::make_shared<StreamEntry>(StreamEntry{
      remote_id_hex, conn_id, std::make_shared<StreamSend>(std::move(send)),
      std::make_shared<quic::AsyncMutex>(shared->ex), state, initiated_locally});
  {
    std::lock_guard lock(shared->streams_mu);
    if (shared->closed) return stream_id;  // dropped here, on the runtime
    shared->streams.insert_or_assign(stream_id, std::move(entry));
  }
  quic::spawn_detached(shared->ex, read_stream(std::move(recv), std::move(state)));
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
  co_return register_conn(in.shared, *conn, std::move(subnets));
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
  auto shared = std::make_shared<NetHostShared>(ex, config.presence_cap, config.first_presence_seq, config.backlog_cap);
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
        co_return nethost::register_conn(shared, c, std::move(s));
      }(shared_, std::move(connection), std::move(subnets)));
}

std::pair<std::uint64_t, std::string> NetHost::dial_loopback() {
  std::string remote_id_hex = identity::public_key_hex(own_key_);
  std::lock_guard slot(loopback_mu_);
  if (loopback_conn_) return {*loopback_conn_, remote_id_hex};
  const std::uint64_t conn_id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared_->conns_mu);
    shared_->conns.insert_or_assign(conn_id, ConnEntry{remote_id_hex, std::nullopt, {}, nullptr});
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
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) {
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    entry = it->second;
  }
  return run_bounded(
      nethost::send_on_stream(std::move(entry), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), finish));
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
  std::shared_ptr<SharedStreamState> state;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) {
      return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    }
    state = it->second->state;
  }
  auto sub = shared_->lanes->acquire(writer);
  std::optional<nethost::Subscriber> old;
  std::lock_guard lock(state->mu);
  old = state->state.subscribe(std::move(sub), from_seq);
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
