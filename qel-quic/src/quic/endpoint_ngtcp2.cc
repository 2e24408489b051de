// The QUIC endpoint over ngtcp2, driven by one Asio executor. Each part
// reports its next deadline (ngtcp2_conn_get_expiry) and a timer wakes it;
// packets are read in batches and every connection that received one is
// flushed once per batch. Application operations only change state and post
// a flush, so nothing re-enters ngtcp2 from inside one of its callbacks.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <asio/ip/udp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proto/identity.h"
#include "proto/sodium.h"
#include "quic/endpoint.h"
#include "quic/tls_gnutls.h"

namespace qel::quic {

namespace detail {

namespace {

using std::chrono::nanoseconds;
using udp = asio::ip::udp;

constexpr std::size_t kCidLen = 18;           // fixed: short headers carry no length
constexpr std::size_t kRecvBuffer = 65536;    // bytes, one datagram
constexpr std::size_t kSendBuffer = 1500;     // bytes, one datagram
constexpr int kRecvBatch = 256;               // datagrams per wake-up
constexpr std::size_t kMaxBurst = 64;         // datagrams per flush
constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;  // a write is split into chunks of this
constexpr std::uint64_t kMaxWindow = 24u << 20;
constexpr std::uint64_t kMaxStreamWindow = 16u << 20;
constexpr int kSocketBufferBytes = 4 << 20;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string format_socket_addr(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The address peers can dial: a wildcard bind is advertised as loopback,
// which is what same-host peers need; other hosts need a specific bind
// (which interface address reaches this host from elsewhere is not known
// here).
std::string advertised_addr(const udp::endpoint& ep) {
  if (!ep.address().is_unspecified()) return format_socket_addr(ep);
  auto loop = ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                   : asio::ip::address(asio::ip::address_v4::loopback());
  return format_socket_addr(udp::endpoint(loop, ep.port()));
}

std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port_text(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned port = static_cast<unsigned>(std::stoul(port_text));
  if (port > 65535) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

// Handshakes in progress are counted by the sender's IP. A dual-stack
// socket sees an IPv4 sender as IPv4-mapped IPv6: the same IP all the same.
asio::ip::address source_ip(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

ngtcp2_addr to_ngtcp2(udp::endpoint& ep) {
  return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(ep.data()), static_cast<ngtcp2_socklen>(ep.size())};
}

IoError quic_error(std::string text) { return IoError(ErrorKind::Other, std::move(text)); }

// The text a peer's CONNECTION_CLOSE of a transport error reads as.
std::string peer_transport_text(std::uint64_t code, std::string_view reason) {
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
    return fmt::format("peer refused the handshake: {}",
                       tls_alert_name(static_cast<std::uint8_t>(code - NGTCP2_CRYPTO_ERROR)));
  }
  if (reason.empty()) return fmt::format("peer closed with transport error {:#x}", code);
  return fmt::format("peer closed with transport error {:#x}: {}", code, reason);
}

}  // namespace

struct StreamImpl {
  StreamImpl(asio::any_io_executor ex, std::int64_t sid, std::weak_ptr<ConnImpl> c)
      : id(sid), conn(std::move(c)), wake(ex) {}

  std::int64_t id;
  std::weak_ptr<ConnImpl> conn;
  Notify wake;  // any change of this stream's state

  // Send side: chunks hold the bytes from offset `base` on; bytes below
  // `acked` may be freed, [acked, sent) are in flight, [sent, written) wait.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0, acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false, fin_acked = false;
  std::optional<std::uint64_t> stop_code;  // the peer sent STOP_SENDING
  bool queued = false;                     // in the connection's send queue

  // Receive side, in stream order.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front = 0;  // bytes of rx.front() already read
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its side

  bool closed = false;  // ngtcp2 has closed the stream

  [[nodiscard]] bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  void on_acked(std::uint64_t offset, std::uint64_t len) {
    acked = std::max(acked, offset + len);
    while (!chunks.empty() && base + chunks.front().size() <= acked) {
      base += chunks.front().size();
      chunks.pop_front();
    }
    if (fin_sent && acked >= written) fin_acked = true;
  }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  ConnImpl(std::shared_ptr<EndpointImpl> e, asio::any_io_executor x, bool is_server)
      : ep(std::move(e)), ex(x), server(is_server), wake(x), timer(x), close_timer(x) {}
  ~ConnImpl();

  std::shared_ptr<EndpointImpl> ep;  // released when the connection terminates
  asio::any_io_executor ex;
  bool server;
  ngtcp2_conn* conn = nullptr;
  TlsSession tls = nullptr;
  TlsLink link;
  udp::endpoint local, remote;

  State state = State::Handshaking;
  bool confirmed = false;  // client: the server has confirmed the handshake
  EndpointId remote_id;
  std::string alpn;
  std::optional<CloseInfo> close_info;
  std::string callback_failure;  // why a callback refused, for the close text
  Notify wake;                   // handshake, close, stream credit, accept queue

  std::set<std::string> cids;  // registered in the endpoint's table
  std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> send_queue;
  std::deque<std::shared_ptr<StreamImpl>> incoming;  // for accept_bi

  asio::steady_timer timer;        // ngtcp2's expiry
  ngtcp2_tstamp armed_at = 0;      // expiry the timer is set for (0: none)
  asio::steady_timer close_timer;  // closing / draining period
  std::vector<std::uint8_t> close_packet;
  std::vector<std::uint8_t> pending;  // a datagram the full socket refused, sent first later
  bool flush_posted = false;
  std::size_t handles = 0;  // user handles alive (see ConnHandle)
  bool awaiting_accept = false;  // in the endpoint's accept queue
  // Server: its place in the endpoint's handshakes in progress, while counted.
  std::optional<std::uint64_t> handshake_slot;
  bool refused = false;          // server: established with the accept queue full
  // The peer's address as pinned in the endpoint's book, while this is open.
  std::optional<TransportAddr> pinned_addr;

  [[nodiscard]] bool open() const { return state == State::Handshaking || state == State::Established; }
  [[nodiscard]] IoError closed_error() const {
    return quic_error(close_info ? close_info->text() : std::string("connection closed"));
  }

  std::shared_ptr<StreamImpl> stream_for(std::int64_t sid, bool queue_incoming);
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  bool send_datagram(const std::uint8_t* data, std::size_t len);
  bool send_pending();
  void close_with(ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void app_close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
  void fail(int liberr, std::string text);
  void start_draining(CloseInfo info);
  void enter_closing_period(State next);
  void terminate(std::optional<CloseInfo> info);
  void left_open();
  void handshake_over();
  void pin_address();
  void unpin_address();
  void refuse(std::string_view reason);
  void give_up(std::string_view reason);
  void wake_all();
  void queue_send(const std::shared_ptr<StreamImpl>& s);
  void consumed(StreamImpl& s, std::size_t n);
};

// A user's hold on a connection: the last one dropped closes it.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnImpl> c) : impl(std::move(c)) { ++impl->handles; }
  ~ConnHandle() {
    auto ex = impl->ex;
    asio::post(ex, [c = std::move(impl)] {
      if (--c->handles == 0 && c->open()) c->app_close(0, "", CloseInfo::Kind::Local);
    });
  }
  std::shared_ptr<ConnImpl> impl;
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  EndpointImpl(asio::any_io_executor x, EndpointConfig c)
      : ex(x),
        cfg(std::move(c)),
        sock(x),
        wake(x),
        book(cfg.address_book_limits) {}

  asio::any_io_executor ex;
  EndpointConfig cfg;
  EndpointId id;
  TlsCredentialsPtr creds;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> retry_secret{};  // keys the address-validation tokens of this endpoint's Retries
  udp::socket sock;
  udp::endpoint local;
  bool closed = false;
  Notify wake;  // accept queues, close

  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> table;  // by local CID
  std::vector<std::shared_ptr<ConnImpl>> dirty;                      // flush after the batch
  std::map<std::string, std::deque<std::shared_ptr<ConnImpl>>> accept_queues;
  AddressBook book;
  std::optional<EndpointDirectory> directory;

  void start_receiving();
  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void accept_initial(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_stateless(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
  [[nodiscard]] std::shared_ptr<ConnImpl> new_conn(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                   udp::endpoint remote, const ngtcp2_pkt_hd* hd,
                                                   const ngtcp2_cid* retry_odcid,
                                                   const std::vector<std::string>& alpns,
                                                   std::optional<KeyBytes> expected, std::string& error);
  void register_cid(const std::string& key, const std::shared_ptr<ConnImpl>& c) {
    table[key] = c;
    c->cids.insert(key);
  }
  void unregister_cid(const std::string& key) { table.erase(key); }
  void on_established(const std::shared_ptr<ConnImpl>& c);
  void withdraw(ConnImpl* c);

  // Incoming handshakes in progress, oldest first, and how many each source
  // IP holds. A counted connection is open, so the CID table keeps it
  // alive; it leaves both (handshake_over) before it closes.
  std::map<std::uint64_t, ConnImpl*> handshaking;
  std::map<asio::ip::address, std::size_t> handshaking_from;
  std::uint64_t next_handshake_slot = 0;  // slots grow in arrival order: the lowest is the oldest
  void give_up_oldest(const asio::ip::address& ip, bool ip_full);
  void wait_writable(const std::shared_ptr<ConnImpl>& c);
  std::vector<std::weak_ptr<ConnImpl>> writers;  // waiting for room in the socket
  bool write_wait_armed = false;
  Task<IoResult<Connection>> connect_one(udp::endpoint to, EndpointId peer, std::string alpn_text);
  void shut();
};

struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> e) : impl(std::move(e)) {}
  ~EndpointHandle() {
    auto ex = impl->ex;
    asio::post(ex, [e = std::move(impl)] { e->shut(); });
  }
  std::shared_ptr<EndpointImpl> impl;
};

// --- ngtcp2 callbacks: record and wake, never resume a task ---

namespace {

ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  auto* c = self_of(user_data);
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->ep->register_cid(cid_key(cid->data, cid->datalen), c->shared_from_this());
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.erase(key);
  c->ep->unregister_cid(key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = self_of(user_data);
  c->alpn = tls_selected_alpn(c->tls);
  if (c->alpn.empty()) {
    c->callback_failure = "no application protocol negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c->link.peer) {
    c->callback_failure = "peer presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->remote_id = EndpointId{*c->link.peer};
  c->state = ConnImpl::State::Established;
  c->handshake_over();
  // Pacing from the first packet would hold the handshake's second flight
  // back by ~20 ms on fast paths; it starts once the handshake is done.
  if (c->server) c->ep->on_established(c->shared_from_this());
  c->wake.notify_all();
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = self_of(user_data);
  c->confirmed = true;
  c->wake.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void* stream_user_data) {
  auto* c = self_of(user_data);
  StreamImpl* s = static_cast<StreamImpl*>(stream_user_data);
  std::shared_ptr<StreamImpl> created;
  if (!s) {  // opened implicitly: no stream_open call for it
    created = c->stream_for(sid, true);
    s = created.get();
  }
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->wake.notify_all();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*,
                                void* stream_user_data) {
  if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
    s->on_acked(offset, len);
    s->wake.notify_all();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* user_data) {
  auto* c = self_of(user_data);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;  // no uni streams are allowed anyway
  c->stream_for(sid, true);
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* user_data,
                    void* stream_user_data) {
  auto* c = self_of(user_data);
  if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
    s->closed = true;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->rx_fin && !s->reset_code) s->reset_code = code;
    if (s->fin_sent) s->fin_acked = true;
    s->wake.notify_all();
  }
  // The library does not give stream credit back by itself.
  if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  c->streams.erase(sid);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void*, void* stream_user_data) {
  if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
    s->reset_code = code;
    s->wake.notify_all();
  }
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t, std::uint64_t code, void*, void* stream_user_data) {
  if (auto* s = static_cast<StreamImpl*>(stream_user_data)) {
    s->stop_code = code;
    s->wake.notify_all();
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self_of(user_data)->wake.notify_all();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  return cb;
}

}  // namespace

// --- connection ---

ConnImpl::~ConnImpl() {
  handshake_over();  // never left behind in the endpoint's count
  unpin_address();
  if (conn) ngtcp2_conn_del(conn);
  delete_tls_session(tls);
}

std::shared_ptr<StreamImpl> ConnImpl::stream_for(std::int64_t sid, bool queue_incoming) {
  if (auto it = streams.find(sid); it != streams.end()) return it->second;
  auto s = std::make_shared<StreamImpl>(ex, sid, weak_from_this());
  streams[sid] = s;
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  if (queue_incoming) {
    incoming.push_back(s);
    wake.notify_all();
  }
  return s;
}

// False when the socket buffer is full: the datagram is kept and goes out
// first once the socket drains. Other send errors count as loss.
bool ConnImpl::send_datagram(const std::uint8_t* data, std::size_t len) {
  std::error_code ec;
  ep->sock.send_to(asio::buffer(data, len), remote, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    pending.assign(data, data + len);
    ep->wait_writable(shared_from_this());
    return false;
  }
  return true;
}

bool ConnImpl::send_pending() {
  if (pending.empty()) return true;
  auto pkt = std::move(pending);
  pending.clear();
  return send_datagram(pkt.data(), pkt.size());
}

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (state == State::Closing) {  // answer with our close again
    if (!close_packet.empty()) send_datagram(close_packet.data(), close_packet.size());
    return;
  }
  if (!open()) return;
  udp::endpoint l = local, r = from;
  ngtcp2_path path{to_ngtcp2(l), to_ngtcp2(r), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) {
    // Before the flush that would confirm the handshake to the peer.
    if (refused) refuse("accept queue full");
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    CloseInfo info;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      info = CloseInfo{CloseInfo::Kind::Application, ccerr.error_code, reason};
    } else {
      info = CloseInfo{CloseInfo::Kind::Transport, ccerr.error_code, peer_transport_text(ccerr.error_code, reason)};
    }
    start_draining(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    terminate(CloseInfo{CloseInfo::Kind::Transport, 0, "connection dropped"});
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    std::string text = !link.failure.empty() ? link.failure
                                             : fmt::format("TLS handshake failed: {}", tls_alert_name(alert));
    close_with(ccerr, CloseInfo{CloseInfo::Kind::Transport, NGTCP2_CRYPTO_ERROR + alert, text});
    return;
  }
  fail(rv, callback_failure.empty() ? std::string(ngtcp2_strerror(rv)) : callback_failure);
}

void ConnImpl::schedule_flush() {
  if (flush_posted || !open()) return;
  flush_posted = true;
  asio::post(ex, [w = weak_from_this()] {
    if (auto c = w.lock()) {
      c->flush_posted = false;
      c->flush();
    }
  });
}

void ConnImpl::queue_send(const std::shared_ptr<StreamImpl>& s) {
  if (!s->queued) {
    s->queued = true;
    send_queue.push_back(s);
  }
  schedule_flush();
}

void ConnImpl::flush() {
  if (!open()) return;
  if (!send_pending()) return;
  std::uint8_t buf[kSendBuffer];
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = std::min(kSendBuffer, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  std::size_t burst = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_udp, 1, kMaxBurst);
  std::vector<std::shared_ptr<StreamImpl>> blocked;  // skipped for this flush
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t pkts = 0;
  while (pkts < burst) {
    std::shared_ptr<StreamImpl> s;
    while (!send_queue.empty() && !s) {
      s = send_queue.front();
      if (!s->has_unsent() || s->closed) {
        s->queued = false;
        send_queue.pop_front();
        s.reset();
      }
    }
    std::int64_t sid = -1;
    std::uint32_t flags = 0;
    ngtcp2_vec vecs[kMaxVecs];
    std::size_t nvec = 0;
    std::uint64_t offered = 0;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t off = s->base;
      for (auto& c : s->chunks) {
        if (nvec == kMaxVecs) break;
        std::uint64_t end = off + c.size();
        if (end > s->sent) {
          std::size_t start = static_cast<std::size_t>(std::max(s->sent, off) - off);
          vecs[nvec++] = ngtcp2_vec{c.data() + start, c.size() - start};
          offered += c.size() - start;
        }
        off = end;
      }
      if (s->fin_requested && s->sent + offered == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_udp, &datalen, flags, sid,
                                               nvec ? vecs : nullptr, nvec, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;  // packet has room: add more streams
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        send_queue.pop_front();
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) blocked.push_back(s);
        else s->queued = false;
        continue;
      }
      fail(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;  // congestion or pacing limited, or nothing to send
    ++pkts;
    if (!send_datagram(buf, static_cast<std::size_t>(n))) break;
    // Round robin: a stream that still has bytes goes to the back.
    if (s && !send_queue.empty() && send_queue.front() == s) {
      send_queue.pop_front();
      if (s->has_unsent()) send_queue.push_back(s);
      else s->queued = false;
    }
  }
  for (auto& b : blocked) send_queue.push_back(b);  // retried when credit arrives
  if (state == State::Established) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (pkts == burst) schedule_flush();  // more may be due right away
  arm_timer();
}

void ConnImpl::arm_timer() {
  if (!open()) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == UINT64_MAX) {
    if (armed_at != 0) timer.cancel();
    armed_at = 0;
    return;
  }
  // A timer set no later than needed stays: firing early costs one idle
  // wake-up, while re-setting it on every packet costs a system call each.
  if (armed_at != 0 && armed_at <= exp) return;
  armed_at = exp;
  timer.expires_at(std::chrono::steady_clock::time_point(nanoseconds(exp)));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->on_timer();
  });
}

void ConnImpl::on_timer() {
  armed_at = 0;
  if (!open()) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(CloseInfo{CloseInfo::Kind::TimedOut, 0, ""});
    return;
  }
  if (rv != 0) {
    fail(rv, ngtcp2_strerror(rv));
    return;
  }
  flush();
}

void ConnImpl::close_with(ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!open()) return;
  std::uint8_t buf[kSendBuffer];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  if (!close_info) close_info = std::move(info);
  if (n <= 0) {  // nothing can be sent (no keys yet): just go
    terminate(std::nullopt);
    return;
  }
  close_packet.assign(buf, buf + n);
  send_datagram(close_packet.data(), close_packet.size());
  enter_closing_period(State::Closing);
}

void ConnImpl::app_close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(ccerr, CloseInfo{kind, code, std::string(reason)});
}

void ConnImpl::fail(int liberr, std::string text) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr, CloseInfo{CloseInfo::Kind::Transport, ccerr.error_code, std::move(text)});
}

void ConnImpl::start_draining(CloseInfo info) {
  if (!open()) return;
  if (!close_info) close_info = std::move(info);
  enter_closing_period(State::Draining);
}

// Closing and draining both last three PTOs, then the connection is gone.
void ConnImpl::enter_closing_period(State next) {
  state = next;
  left_open();
  timer.cancel();
  wake_all();
  close_timer.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  close_timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->terminate(std::nullopt);
  });
}

void ConnImpl::terminate(std::optional<CloseInfo> info) {
  if (state == State::Closed) return;
  if (!close_info) close_info = info ? std::move(*info) : CloseInfo{CloseInfo::Kind::Local, 0, ""};
  state = State::Closed;
  left_open();
  timer.cancel();
  close_timer.cancel();
  for (const auto& key : cids) ep->unregister_cid(key);
  cids.clear();
  wake_all();
  for (auto& [sid, s] : streams) s->closed = true;
  streams.clear();
  send_queue.clear();
  ep.reset();  // the endpoint no longer needs this connection, nor it the endpoint
}

// A connection that is no longer open stops waiting for accept().
void ConnImpl::left_open() {
  handshake_over();
  unpin_address();
  if (awaiting_accept && ep) ep->withdraw(this);
  awaiting_accept = false;
}

void ConnImpl::handshake_over() {
  if (!handshake_slot || !ep) return;
  ep->handshaking.erase(*handshake_slot);
  handshake_slot.reset();
  auto it = ep->handshaking_from.find(source_ip(remote));
  if (it != ep->handshaking_from.end() && --it->second == 0) ep->handshaking_from.erase(it);
}

// Teaches the endpoint's book the peer's address, kept there while this
// connection is open.
void ConnImpl::pin_address() {
  if (!ep || !open() || pinned_addr) return;
  pinned_addr = IpAddr{format_socket_addr(remote)};
  ep->book.learn(remote_id, *pinned_addr);
}

void ConnImpl::unpin_address() {
  if (!pinned_addr || !ep) return;
  ep->book.unpin(remote_id, *pinned_addr);
  pinned_addr.reset();
}

void ConnImpl::refuse(std::string_view reason) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED,
                                                    reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                    reason.size());
  close_with(ccerr, CloseInfo{CloseInfo::Kind::Transport, NGTCP2_CONNECTION_REFUSED, std::string(reason)});
}

// Refused and forgotten at once: no closing period keeps its state, so
// handshakes given up under a flood cost no memory.
void ConnImpl::give_up(std::string_view reason) {
  refuse(reason);
  terminate(std::nullopt);
}

void ConnImpl::wake_all() {
  wake.notify_all();
  for (auto& [sid, s] : streams) s->wake.notify_all();
  for (auto& s : incoming) s->wake.notify_all();
}

void ConnImpl::consumed(StreamImpl& s, std::size_t n) {
  if (!open() || n == 0) return;
  // Flow-control credit goes back only as the application reads: that is
  // what holds a fast sender back.
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

// --- endpoint ---

std::shared_ptr<ConnImpl> EndpointImpl::new_conn(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                 udp::endpoint remote, const ngtcp2_pkt_hd* hd,
                                                 const ngtcp2_cid* retry_odcid,
                                                 const std::vector<std::string>& alpns,
                                                 std::optional<KeyBytes> expected, std::string& error) {
  auto c = std::make_shared<ConnImpl>(shared_from_this(), ex, server);
  c->local = local;
  c->remote = remote;
  ngtcp2_path path{to_ngtcp2(c->local), to_ngtcp2(c->remote), nullptr};

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = kMaxWindow;
  s.max_stream_window = kMaxStreamWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(nanoseconds(cfg.handshake_timeout).count());
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = STREAM_RECV_WINDOW_BYTES;
  p.initial_max_stream_data_bidi_remote = STREAM_RECV_WINDOW_BYTES;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = CONN_RECV_WINDOW_BYTES;
  p.initial_max_streams_bidi = MAX_PEER_BIDI_STREAMS;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(nanoseconds(cfg.idle_timeout).count());
  p.active_connection_id_limit = 4;
  auto cb = make_callbacks(server);
  int rv;
  if (server && retry_odcid) {
    // The client answered our Retry: its first DCID came back in the token,
    // and the DCID it uses now is the Retry's source id. The token marks the
    // address as validated.
    p.original_dcid = *retry_odcid;
    p.retry_scid = hd->dcid;
    p.retry_scid_present = 1;
    s.token = hd->token;
  } else if (server) {
    p.original_dcid = hd->dcid;
  }
  if (server) {
    rv = ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, hd->version, &cb, &s, &p, nullptr, c.get());
  } else {
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
  }
  if (rv != 0) {
    error = ngtcp2_strerror(rv);
    return nullptr;
  }
  c->link.conn = c->conn;
  c->link.expected = expected;
  auto tls = new_tls_session(*creds, server, alpns, &c->link);
  if (!tls) {
    error = tls.error();
    return nullptr;
  }
  c->tls = *tls;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  if (cfg.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                       static_cast<ngtcp2_duration>(nanoseconds(cfg.keep_alive).count()));
  }
  register_cid(cid_key(scid.data, scid.datalen), c);
  return c;
}

void EndpointImpl::accept_initial(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  const auto ip = source_ip(from);
  auto held = handshaking_from.find(ip);
  const bool ip_full = held != handshaking_from.end() && held->second >= MAX_HANDSHAKES_PER_IP;
  const bool busy = ip_full || handshaking.size() >= MAX_HANDSHAKES_IN_PROGRESS;
  // Without Retries nothing is validated, so past a bound nothing gets in:
  // refused before anything is parsed or built.
  if (busy && cfg.retry_threshold >= MAX_HANDSHAKES_IN_PROGRESS) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Only our own Retry tokens count; any other token is as good as none.
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    udp::endpoint remote = from;
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(
            &original, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()),
            &hd.dcid, static_cast<ngtcp2_duration>(nanoseconds(RETRY_TOKEN_LIFETIME).count()), now_ts()) != 0) {
      refuse_token(hd, from);
      return;
    }
    odcid = original;
  }
  // Only an address that answered a Retry may take another's slot.
  if (!odcid && (busy || handshaking.size() >= cfg.retry_threshold)) {
    send_retry(hd, from);
    return;
  }
  if (busy) give_up_oldest(ip, ip_full);
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::string error;
  auto c = new_conn(true, hd.scid, scid, from, &hd, odcid ? &*odcid : nullptr, cfg.alpns, std::nullopt, error);
  if (!c) return;
  c->handshake_slot = next_handshake_slot++;
  handshaking.emplace(*c->handshake_slot, c.get());
  ++handshaking_from[ip];
  // Retransmitted Initials still carry the client's chosen DCID.
  register_cid(cid_key(hd.dcid.data, hd.dcid.datalen), c);
  c->on_packet(data, len, from);
  dirty.push_back(c);
}

// Makes room for a validated handshake. The oldest handshake in progress
// is the one that has stalled longest. At the IP's bound it goes from that
// IP, so a flooding host only ever churns its own slots; at the endpoint's
// bound it goes from the IP holding the most, so a host with one handshake
// in progress is the last to lose it to a flood from many addresses.
void EndpointImpl::give_up_oldest(const asio::ip::address& ip, bool ip_full) {
  std::size_t most = 0;
  for (const auto& [at, n] : handshaking_from) most = std::max(most, n);
  for (const auto& [slot, c] : handshaking) {
    const auto at = source_ip(c->remote);
    if (ip_full ? at == ip : handshaking_from.find(at)->second == most) {
      auto keep = c->shared_from_this();  // give_up drops it from the tables
      keep->give_up("too many handshakes in progress");
      return;
    }
  }
}

// Stateless: the Retry's source id and the client's first DCID travel in
// the token, sealed under this endpoint's secret and bound to `to`.
void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLen;
  randombytes_buf(retry_scid.data, kCidLen);
  udp::endpoint remote = to;
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()),
      &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::uint8_t buf[kSendBuffer];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send_stateless(buf, static_cast<std::size_t>(n), to);
}

// A Retry token that is forged, expired or from another address: the
// client learns at once instead of waiting out its handshake time-out.
void EndpointImpl::refuse_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  std::uint8_t buf[kSendBuffer];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_stateless(buf, static_cast<std::size_t>(n), to);
}

// Answers that belong to no connection: one try, a full socket drops them.
void EndpointImpl::send_stateless(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
  std::error_code ec;
  sock.send_to(asio::buffer(data, len), to, 0, ec);
}

void EndpointImpl::on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t buf[kSendBuffer];
    std::uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
    std::error_code ec;
    if (n > 0) sock.send_to(asio::buffer(buf, static_cast<std::size_t>(n)), from, 0, ec);
    return;
  }
  if (rv != 0) return;
  auto it = table.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == table.end()) {
    if (!closed) accept_initial(data, len, from);
    return;
  }
  auto c = it->second;
  c->on_packet(data, len, from);
  dirty.push_back(std::move(c));
}

void EndpointImpl::start_receiving() {
  spawn_detached(ex, [](std::shared_ptr<EndpointImpl> self) -> Task<void> {
    std::vector<std::uint8_t> buf(kRecvBuffer);
    while (!self->closed) {
      auto [ec] = co_await self->sock.async_wait(udp::socket::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || self->closed) break;
      for (int i = 0; i < kRecvBatch; ++i) {
        udp::endpoint from;
        std::error_code rec;
        std::size_t n = self->sock.receive_from(asio::buffer(buf), from, 0, rec);
        if (rec) break;
        self->on_datagram(buf.data(), n, from);
      }
      // One flush per connection per batch, so acknowledgements coalesce.
      auto batch = std::move(self->dirty);
      self->dirty.clear();
      std::sort(batch.begin(), batch.end());
      batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
      for (auto& c : batch) c->flush();
    }
  }(shared_from_this()));
}

void EndpointImpl::on_established(const std::shared_ptr<ConnImpl>& c) {
  auto& q = accept_queues[c->alpn];
  if (q.size() >= ACCEPT_QUEUE_LIMIT) {
    c->refused = true;  // closed once the packet is read: not from a callback
    return;
  }
  c->pin_address();
  q.push_back(c);
  c->awaiting_accept = true;
  wake.notify_all();
}

void EndpointImpl::withdraw(ConnImpl* c) {
  auto it = accept_queues.find(c->alpn);
  if (it == accept_queues.end()) return;
  auto& q = it->second;
  q.erase(std::remove_if(q.begin(), q.end(), [c](const auto& queued) { return queued.get() == c; }), q.end());
}

void EndpointImpl::wait_writable(const std::shared_ptr<ConnImpl>& c) {
  writers.push_back(c);
  if (write_wait_armed) return;
  write_wait_armed = true;
  sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
    self->write_wait_armed = false;
    auto waiting = std::move(self->writers);
    self->writers.clear();
    if (ec) return;
    for (auto& w : waiting) {
      if (auto conn = w.lock()) conn->flush();
    }
  });
}

void EndpointImpl::shut() {
  if (closed) return;
  closed = true;
  std::set<std::shared_ptr<ConnImpl>> conns;
  for (auto& [key, c] : table) conns.insert(c);
  for (auto& c : conns) {
    c->app_close(0, "endpoint closed", CloseInfo::Kind::EndpointClosed);
    c->terminate(std::nullopt);
    c->ep.reset();  // breaks the endpoint <-> connection cycle
  }
  table.clear();
  accept_queues.clear();
  dirty.clear();
  std::error_code ec;
  sock.close(ec);
  if (directory) directory->remove(id);
  wake.notify_all();
}

// In a unity batch g++ takes this file for a header and warns that the
// coroutine's frame holds a type local to it (-Wsubobject-linkage); no other
// file sees the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
Task<IoResult<Connection>> EndpointImpl::connect_one(udp::endpoint to, EndpointId peer, std::string alpn_text) {
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  std::string error;
  // The client offers exactly this one ALPN.
  auto c = new_conn(false, dcid, scid, to, nullptr, nullptr, {alpn_text}, peer.bytes, error);
  if (!c) co_return std::unexpected(quic_error(error));

  // If this task is aborted, the half-made connection must not linger.
  struct Abandon {
    std::shared_ptr<ConnImpl> c;
    ~Abandon() {
      if (c && c->open()) c->app_close(0, "", CloseInfo::Kind::Local);
    }
  } abandon{c};
  c->flush();
  // Client authentication is checked by the server only after our side
  // has finished, so success waits for the server's confirmation.
  while (c->open() && !c->confirmed) co_await c->wake.wait();
  if (!c->open() || !c->confirmed) {
    abandon.c.reset();
    co_return std::unexpected(c->closed_error());
  }
  abandon.c.reset();
  c->pin_address();
  co_return Connection(std::make_shared<ConnHandle>(c));
}
#pragma GCC diagnostic pop

}  // namespace detail

// --- public surface ---

using detail::ConnHandle;
using detail::ConnImpl;
using detail::EndpointHandle;
using detail::EndpointImpl;
using detail::StreamImpl;

// Keys are the identity module's Ed25519 keys, carried here as raw bytes.
KeyBytes generate_secret() { return identity::secret_key_bytes(identity::generate_secret_key()); }

KeyBytes public_key_of(const KeyBytes& seed) {
  return identity::public_key_bytes(identity::public_key_of(identity::secret_key_from_bytes(seed)));
}

std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::Local: return "connection closed locally";
    case Kind::Application: return fmt::format("closed by peer: code {}, reason \"{}\"", code, reason);
    case Kind::Transport: return reason.empty() ? fmt::format("transport error {:#x}", code) : reason;
    case Kind::TimedOut: return "timed out";
    case Kind::EndpointClosed: return "endpoint closed";
  }
  return "connection closed";
}

IoResult<Endpoint> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config) {
  sodium::ensure_ready();
  auto bind_ep = detail::parse_socket_addr(config.bind_addr);
  if (!bind_ep) return io_error(ErrorKind::InvalidData, fmt::format("invalid socket address `{}`", config.bind_addr));
  auto e = std::make_shared<EndpointImpl>(ex, std::move(config));
  // The signer holds the only copy of the seed the endpoint keeps.
  sodium_memzero(config.secret.data(), config.secret.size());
  std::shared_ptr<const HandshakeSigner> signer = e->cfg.signer_for_tests;
  if (signer) {
    e->id = EndpointId{signer->public_key()};
  } else {
    e->id = EndpointId{public_key_of(e->cfg.secret)};
    signer = seed_signer(e->cfg.secret, e->cfg.secret_memory ? e->cfg.secret_memory : guarded_memory(),
                         e->cfg.claimed_key_for_tests);
  }
  sodium_memzero(e->cfg.secret.data(), e->cfg.secret.size());
  if (!signer) return io_error(ErrorKind::Other, "no memory for the endpoint's secret");
  const bool proven = !e->cfg.signer_for_tests && !e->cfg.claimed_key_for_tests;
  auto creds = detail::make_tls_credentials(std::move(signer), proven, e->cfg.tls_key_log);
  if (!creds) return io_error(ErrorKind::Other, creds.error());
  e->creds = std::move(*creds);
  randombytes_buf(e->reset_secret.data(), e->reset_secret.size());
  randombytes_buf(e->retry_secret.data(), e->retry_secret.size());
  std::error_code ec;
  e->sock.open(bind_ep->protocol(), ec);
  if (!ec) e->sock.bind(*bind_ep, ec);
  if (!ec) e->sock.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError(ErrorKind::Other, ec.message(), ec.value()));
  std::error_code ignored;
  e->sock.set_option(asio::socket_base::receive_buffer_size(detail::kSocketBufferBytes), ignored);
  e->sock.set_option(asio::socket_base::send_buffer_size(detail::kSocketBufferBytes), ignored);
  e->local = e->sock.local_endpoint(ec);
  if (ec) return std::unexpected(IoError(ErrorKind::Other, ec.message(), ec.value()));
  if (e->cfg.directory) {
    e->directory.emplace(*e->cfg.directory);
    if (auto r = e->directory->publish(EndpointAddr{e->id, {IpAddr{detail::advertised_addr(e->local)}}}); !r) {
      return std::unexpected(r.error());
    }
  }
  e->start_receiving();
  return Endpoint(std::make_shared<EndpointHandle>(e));
}

const EndpointId& Endpoint::id() const { return h_->impl->id; }

EndpointAddr Endpoint::addr() const {
  return EndpointAddr{h_->impl->id, {IpAddr{detail::advertised_addr(h_->impl->local)}}};
}

AddressBook& Endpoint::address_book() const { return h_->impl->book; }

Task<IoResult<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) const {
  return connect_task(h_, std::move(addr), std::move(alpn));
}

// Handles are taken by value: the task runs later, when it is awaited.
Task<IoResult<Connection>> Endpoint::connect_task(std::shared_ptr<detail::EndpointHandle> keep, EndpointAddr addr,
                                                  std::string alpn) {
  auto e = keep->impl;
  if (e->closed) co_return std::unexpected(detail::quic_error("endpoint closed"));
  std::vector<std::string> candidates;
  for (const auto& a : addr.addrs) {
    if (auto* ip = std::get_if<IpAddr>(&a)) candidates.push_back(ip->text);
  }
  if (candidates.empty()) {
    std::vector<AddressLookup*> lookups{&e->book};
    if (e->directory) lookups.push_back(&*e->directory);
    for (auto* l : lookups) {
      for (const auto& a : l->resolve(addr.id)) {
        if (auto* ip = std::get_if<IpAddr>(&a)) candidates.push_back(ip->text);
      }
    }
  }
  if (candidates.empty()) {
    co_return std::unexpected(detail::quic_error(fmt::format("no address known for {}", addr.id.to_hex())));
  }
  std::string last = "no usable address";
  for (const auto& text : candidates) {
    auto to = detail::parse_socket_addr(text);
    if (!to) {
      last = fmt::format("invalid socket address `{}`", text);
      continue;
    }
    if (to->protocol() != e->local.protocol()) {
      last = fmt::format("address family of `{}` differs from the endpoint's", text);
      continue;
    }
    auto r = co_await e->connect_one(*to, addr.id, alpn);
    if (r) co_return r;
    last = r.error().text;
  }
  co_return std::unexpected(detail::quic_error(last));
}

Task<IoResult<Connection>> Endpoint::accept(std::string alpn) const { return accept_task(h_, std::move(alpn)); }

Task<IoResult<Connection>> Endpoint::accept_task(std::shared_ptr<detail::EndpointHandle> keep, std::string alpn) {
  auto e = keep->impl;
  if (std::find(e->cfg.alpns.begin(), e->cfg.alpns.end(), alpn) == e->cfg.alpns.end()) {
    co_return std::unexpected(detail::quic_error(fmt::format("ALPN `{}` is not accepted by this endpoint", alpn)));
  }
  for (;;) {
    if (e->closed) co_return std::unexpected(detail::quic_error("endpoint closed"));
    auto& q = e->accept_queues[alpn];
    while (!q.empty()) {
      auto c = std::move(q.front());
      q.pop_front();
      c->awaiting_accept = false;
      if (c->open()) co_return Connection(std::make_shared<ConnHandle>(std::move(c)));
    }
    co_await e->wake.wait();
  }
}

void Endpoint::close() const {
  asio::post(h_->impl->ex, [e = h_->impl] { e->shut(); });
}

const EndpointId& Connection::remote_id() const { return h_->impl->remote_id; }
const std::string& Connection::alpn() const { return h_->impl->alpn; }

std::vector<PathInfo> Connection::paths() const {
  const auto& c = *h_->impl;
  return {PathInfo{IpAddr{detail::format_socket_addr(c.remote)}, !c.open()}};
}

std::optional<CloseInfo> Connection::close_info() const {
  const auto& c = *h_->impl;
  if (c.open()) return std::nullopt;
  return c.close_info;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  h_->impl->app_close(code, reason, CloseInfo::Kind::Local);
}

std::chrono::nanoseconds Connection::rtt() const {
  auto& c = *h_->impl;
  if (!c.conn) return {};
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

Task<CloseInfo> Connection::closed() { return closed_task(h_); }

Task<CloseInfo> Connection::closed_task(std::shared_ptr<detail::ConnHandle> h) {
  auto& c = *h->impl;
  while (c.open()) co_await c.wake.wait();
  co_return c.close_info.value_or(CloseInfo{});
}

Task<IoResult<BiStream>> Connection::open_bi() { return open_bi_task(h_); }

Task<IoResult<BiStream>> Connection::open_bi_task(std::shared_ptr<detail::ConnHandle> h) {
  auto c = h->impl;
  for (;;) {
    if (!c->open()) co_return std::unexpected(c->closed_error());
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    if (rv == 0) {
      auto s = c->stream_for(sid, false);
      co_return BiStream{SendStream(s, h), RecvStream(s, h)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(detail::quic_error(ngtcp2_strerror(rv)));
    co_await c->wake.wait();  // until the peer grants more streams
  }
}

Task<IoResult<BiStream>> Connection::accept_bi() { return accept_bi_task(h_); }

Task<IoResult<BiStream>> Connection::accept_bi_task(std::shared_ptr<detail::ConnHandle> h) {
  auto c = h->impl;
  for (;;) {
    if (!c->incoming.empty()) {
      auto s = std::move(c->incoming.front());
      c->incoming.pop_front();
      co_return BiStream{SendStream(s, h), RecvStream(s, h)};
    }
    if (!c->open()) co_return std::unexpected(c->closed_error());
    co_await c->wake.wait();
  }
}

std::int64_t SendStream::id() const { return s_->id; }
std::int64_t RecvStream::id() const { return s_->id; }

Task<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  return write_all_task(s_, conn_, bytes);
}

Task<IoResult<void>> SendStream::write_all_task(std::shared_ptr<StreamImpl> s, std::shared_ptr<ConnHandle> h,
                                                std::span<const std::uint8_t> bytes) {
  auto& c = *h->impl;
  while (!bytes.empty()) {
    if (!c.open()) co_return std::unexpected(c.closed_error());
    if (s->stop_code) co_return std::unexpected(detail::quic_error(fmt::format("stopped by peer: code {}", *s->stop_code)));
    if (s->fin_requested || s->closed) co_return std::unexpected(detail::quic_error(std::string(STREAM_FINISHED_TEXT)));
    std::uint64_t buffered = s->written - s->acked;
    if (buffered >= STREAM_SEND_BUFFER_BYTES) {
      co_await s->wake.wait();
      continue;
    }
    std::size_t n = std::min<std::size_t>({bytes.size(), STREAM_SEND_BUFFER_BYTES - buffered, detail::kChunkBytes});
    s->chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    s->written += n;
    bytes = bytes.subspan(n);
    c.queue_send(s);
  }
  co_return IoResult<void>{};
}

IoResult<void> SendStream::finish() {
  auto& c = *conn_->impl;
  if (!c.open()) return std::unexpected(c.closed_error());
  if (s_->fin_requested || s_->closed) return std::unexpected(detail::quic_error(std::string(STREAM_FINISHED_TEXT)));
  if (s_->stop_code) return std::unexpected(detail::quic_error(fmt::format("stopped by peer: code {}", *s_->stop_code)));
  s_->fin_requested = true;
  c.queue_send(s_);
  return {};
}

Task<IoResult<void>> SendStream::finished() { return finished_task(s_, conn_); }

Task<IoResult<void>> SendStream::finished_task(std::shared_ptr<StreamImpl> s, std::shared_ptr<ConnHandle> h) {
  auto& c = *h->impl;
  for (;;) {
    if (s->fin_acked) co_return IoResult<void>{};
    if (!c.open()) co_return std::unexpected(c.closed_error());
    if (s->stop_code) co_return std::unexpected(detail::quic_error(fmt::format("stopped by peer: code {}", *s->stop_code)));
    if (!s->fin_requested) co_return std::unexpected(detail::quic_error("stream not finished"));
    co_await s->wake.wait();
  }
}

Task<IoResult<std::optional<std::vector<std::uint8_t>>>> RecvStream::read(std::size_t max) {
  return read_task(s_, conn_, max);
}

Task<IoResult<std::optional<std::vector<std::uint8_t>>>> RecvStream::read_task(std::shared_ptr<StreamImpl> s,
                                                                               std::shared_ptr<ConnHandle> h,
                                                                               std::size_t max) {
  auto& c = *h->impl;
  using Out = std::optional<std::vector<std::uint8_t>>;
  for (;;) {
    if (s->rx_bytes > 0 && max > 0) break;
    if (s->rx_fin && s->rx_bytes == 0) co_return Out{};
    if (s->reset_code) co_return std::unexpected(detail::quic_error(fmt::format("reset by peer: code {}", *s->reset_code)));
    if (!c.open()) co_return std::unexpected(c.closed_error());
    if (max == 0) co_return Out{std::vector<std::uint8_t>{}};
    co_await s->wake.wait();
  }
  std::vector<std::uint8_t> out;
  out.reserve(std::min(max, s->rx_bytes));
  while (out.size() < max && !s->rx.empty()) {
    auto& front = s->rx.front();
    std::size_t take = std::min(max - out.size(), front.size() - s->rx_front);
    out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(s->rx_front),
               front.begin() + static_cast<std::ptrdiff_t>(s->rx_front + take));
    s->rx_front += take;
    if (s->rx_front == front.size()) {
      s->rx.pop_front();
      s->rx_front = 0;
    }
  }
  s->rx_bytes -= out.size();
  c.consumed(*s, out.size());
  co_return Out{std::move(out)};
}

Task<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) { return read_exact_task(s_, conn_, out); }

Task<IoResult<void>> RecvStream::read_exact_task(std::shared_ptr<StreamImpl> s, std::shared_ptr<ConnHandle> h,
                                                 std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto chunk = co_await read_task(s, h, out.size() - got);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      co_return std::unexpected(IoError(ErrorKind::UnexpectedEof,
                                        fmt::format("stream ended after {} of {} bytes", got, out.size())));
    }
    std::memcpy(out.data() + got, (*chunk)->data(), (*chunk)->size());
    got += (*chunk)->size();
  }
  co_return IoResult<void>{};
}

}  // namespace qel::quic
