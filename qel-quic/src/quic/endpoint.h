// The QUIC peer-to-peer endpoint: one UDP socket whose identity is an Ed25519
// key. Peers prove their keys with raw public keys in TLS 1.3, both ways; a
// connect succeeds only when the peer proves the dialled id's key, and the
// accepting side learns the client's id. One ALPN is offered per connect; the
// accepting side routes by ALPN and refuses unknown or missing ones.
// Owns: endpoints, connections, bidirectional streams. Does not own: what
// runs over them (net/, daemon/).
//
// Handles (Endpoint, Connection, SendStream, RecvStream) are shared: copies
// refer to the same object. Dropping the last handle of a connection (its
// streams included) closes it with code 0; dropping the last handle of an
// endpoint closes the endpoint. Everything of one endpoint runs on the one
// thread of its executor (quic/async.h): awaits and calls must come from
// tasks on it. Errors are values (IoError of kind Other with this layer's
// text, UnexpectedEof for an early end); an aborted task unwinds by exception.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.h"
#include "quic/addr.h"
#include "quic/async.h"
#include "quic/lookup.h"
#include "quic/secret.h"

namespace qel::quic {

// A connection with no traffic for this long is closed by either side.
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{30'000};
// An idle connection sends a PING this often, so it stays open while both
// ends are alive (well under the idle time-out).
inline constexpr std::chrono::milliseconds DEFAULT_KEEP_ALIVE{10'000};
// A handshake that has not completed by then fails the connect.
inline constexpr std::chrono::milliseconds DEFAULT_HANDSHAKE_TIMEOUT{10'000};
// Bytes a stream buffers for sending (sent but not yet acknowledged
// included) before write_all waits.
inline constexpr std::size_t STREAM_SEND_BUFFER_BYTES = 4u << 20;
// Receive windows: per stream and per connection, in bytes.
inline constexpr std::uint64_t STREAM_RECV_WINDOW_BYTES = 1u << 20;
inline constexpr std::uint64_t CONN_RECV_WINDOW_BYTES = 4u << 20;
// Bidirectional streams a peer may have open at once.
inline constexpr std::uint64_t MAX_PEER_BIDI_STREAMS = 100;
// Incoming handshakes an endpoint carries at once, and of those, from one
// IP address (the port is not looked at, and an IPv4-mapped IPv6 address is
// its IPv4 address). The second bound keeps one flooding host, however many
// ports it sends from, from taking every slot. Past either bound an Initial
// without a valid address-validation token builds nothing: it gets a Retry
// (or, with Retries off, no answer). One with a valid token takes the slot
// of the oldest handshake still in progress: the oldest of its own IP when
// that IP is at its bound, else the oldest of the IP holding the most
// slots. That one is refused (CONNECTION_REFUSED) and forgotten at once.
// So a host that answers Retries and then stalls keeps no slot from a newer
// handshake; a handshake lasts as long as fewer than
// MAX_HANDSHAKES_PER_IP newer validated ones arrive from its IP first.
inline constexpr std::size_t MAX_HANDSHAKES_IN_PROGRESS = 64;
inline constexpr std::size_t MAX_HANDSHAKES_PER_IP = 8;
// From this many incoming handshakes in progress on, an Initial without a
// valid address-validation token is answered with a Retry carrying one, and
// builds nothing. A client only gets the token back at the address it sends
// from, so spoofed or replayed Initials hold at most this many slots and
// take none from anyone; an honest client pays one more round trip and
// connects. Below it no Retry is sent, unless the sender's IP is at its
// bound.
inline constexpr std::size_t RETRY_THRESHOLD_HANDSHAKES = 16;
// How long the token of a Retry is accepted, from the Retry on.
inline constexpr std::chrono::milliseconds RETRY_TOKEN_LIFETIME{10'000};
// Authenticated incoming connections of one ALPN waiting for accept(); one
// more is closed with CONNECTION_REFUSED before its handshake is confirmed.
inline constexpr std::size_t ACCEPT_QUEUE_LIMIT = 64;
// What the address book keeps of the addresses it learns from connections
// (quic/lookup.h): ids, and addresses of one id. Past either bound the one
// seen least recently (learned, or its connection closed) goes, unless an
// open connection holds it; what the owner add()ed is never pushed out.
// Keys cost a peer nothing, so without these any host could grow the book
// for as long as it likes.
inline constexpr std::size_t ADDRESS_BOOK_MAX_KEYS = 4096;
inline constexpr std::size_t ADDRESS_BOOK_MAX_ADDRS_PER_KEY = 8;

// What a write or a finish on a stream already finished (or reset) fails with.
inline constexpr std::string_view STREAM_FINISHED_TEXT = "stream already finished";

// A fresh random Ed25519 seed, and the public key (endpoint id) of a seed.
[[nodiscard]] KeyBytes generate_secret();
[[nodiscard]] KeyBytes public_key_of(const KeyBytes& seed);

struct CloseInfo {
  enum class Kind {
    Local,           // closed by this side (close(), or the last handle dropped)
    Application,     // the peer closed with an application code and reason
    Transport,       // a transport or TLS error, from either side
    TimedOut,        // idle time-out or handshake time-out
    EndpointClosed,  // the local endpoint was closed
  };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;

  // The text of the error that operations on the closed connection return.
  [[nodiscard]] std::string text() const;
};

// One network path of a connection.
struct PathInfo {
  TransportAddr addr;
  bool closed = false;
};

namespace detail {
struct EndpointImpl;
struct ConnImpl;
struct StreamImpl;
struct EndpointHandle;
struct ConnHandle;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  [[nodiscard]] std::int64_t id() const;
  // Copies every byte into the stream, waiting while the send buffer is full.
  [[nodiscard]] Task<IoResult<void>> write_all(std::span<const std::uint8_t> bytes);
  // Marks the end of the stream after the written bytes. Fails when the
  // stream is already finished or reset, or the connection is closed.
  [[nodiscard]] IoResult<void> finish();
  // Waits until the peer has acknowledged every byte and the end. Closing
  // the connection before this discards whatever is still unacknowledged.
  [[nodiscard]] Task<IoResult<void>> finished();

 private:
  friend class Connection;
  static Task<IoResult<void>> write_all_task(std::shared_ptr<detail::StreamImpl> s,
                                             std::shared_ptr<detail::ConnHandle> h,
                                             std::span<const std::uint8_t> bytes);
  static Task<IoResult<void>> finished_task(std::shared_ptr<detail::StreamImpl> s,
                                            std::shared_ptr<detail::ConnHandle> h);
  SendStream(std::shared_ptr<detail::StreamImpl> s, std::shared_ptr<detail::ConnHandle> c)
      : s_(std::move(s)), conn_(std::move(c)) {}
  std::shared_ptr<detail::StreamImpl> s_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

class RecvStream {
 public:
  RecvStream() = default;
  [[nodiscard]] std::int64_t id() const;
  // The next bytes in stream order, at least 1 and at most `max`; nullopt at
  // the end of the stream.
  [[nodiscard]] Task<IoResult<std::optional<std::vector<std::uint8_t>>>> read(std::size_t max);
  // Fills `out` exactly; an end of stream first is UnexpectedEof.
  [[nodiscard]] Task<IoResult<void>> read_exact(std::span<std::uint8_t> out);

 private:
  friend class Connection;
  static Task<IoResult<std::optional<std::vector<std::uint8_t>>>> read_task(
      std::shared_ptr<detail::StreamImpl> s, std::shared_ptr<detail::ConnHandle> h, std::size_t max);
  static Task<IoResult<void>> read_exact_task(std::shared_ptr<detail::StreamImpl> s,
                                              std::shared_ptr<detail::ConnHandle> h, std::span<std::uint8_t> out);
  RecvStream(std::shared_ptr<detail::StreamImpl> s, std::shared_ptr<detail::ConnHandle> c)
      : s_(std::move(s)), conn_(std::move(c)) {}
  std::shared_ptr<detail::StreamImpl> s_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  [[nodiscard]] bool valid() const { return h_ != nullptr; }

  [[nodiscard]] const EndpointId& remote_id() const;
  [[nodiscard]] const std::string& alpn() const;
  // The connection's network paths; one while open, marked closed after.
  [[nodiscard]] std::vector<PathInfo> paths() const;

  // Opens a stream, waiting for stream credit from the peer. The peer learns
  // of the stream with its first bytes.
  [[nodiscard]] Task<IoResult<BiStream>> open_bi();
  [[nodiscard]] Task<IoResult<BiStream>> accept_bi();

  // Waits until the connection is closed, for whatever reason.
  [[nodiscard]] Task<CloseInfo> closed();
  [[nodiscard]] std::optional<CloseInfo> close_info() const;
  // Closes now with an application code and reason the peer will see; wakes
  // every blocked operation. Unacknowledged stream data is discarded.
  void close(std::uint64_t code, std::string_view reason);

  // Smoothed round-trip time, for diagnostics.
  [[nodiscard]] std::chrono::nanoseconds rtt() const;

 private:
  friend struct detail::EndpointImpl;
  friend class Endpoint;
  static Task<CloseInfo> closed_task(std::shared_ptr<detail::ConnHandle> h);
  static Task<IoResult<BiStream>> open_bi_task(std::shared_ptr<detail::ConnHandle> h);
  static Task<IoResult<BiStream>> accept_bi_task(std::shared_ptr<detail::ConnHandle> h);
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

struct EndpointConfig {
  // Ed25519 seed: the endpoint's identity. The endpoint keeps one copy, in
  // `secret_memory`, wiped when the endpoint is dropped; bind wipes the
  // config it was given.
  KeyBytes secret{};
  std::shared_ptr<SecretMemory> secret_memory;  // null: libsodium's guarded memory
  std::string bind_addr = "127.0.0.1:0";  // "ip:port", IPv6 as "[::1]:0"
  std::vector<std::string> alpns;         // ALPNs accepted from peers
  // Same-host directory to publish this endpoint in and look peers up in.
  std::optional<DirectoryConfig> directory;
  std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
  std::chrono::milliseconds keep_alive = DEFAULT_KEEP_ALIVE;  // 0: none
  std::chrono::milliseconds handshake_timeout = DEFAULT_HANDSHAKE_TIMEOUT;
  // Incoming handshakes in progress from which Initials without a valid
  // token get a Retry; at MAX_HANDSHAKES_IN_PROGRESS or above, never (so no
  // handshake is ever validated, nor takes another's slot).
  std::size_t retry_threshold = RETRY_THRESHOLD_HANDSHAKES;
  // What its address book keeps of the addresses it learns.
  AddressBookLimits address_book_limits{ADDRESS_BOOK_MAX_KEYS, ADDRESS_BOOK_MAX_ADDRS_PER_KEY};
  // Debugging only: append every TLS secret to this file in the NSS key-log
  // format, which lets a packet analyser decrypt the traffic. Without it no
  // key log is written, whatever the environment says.
  std::optional<std::filesystem::path> tls_key_log;
  // Tests only: present this public key while signing with `secret`, to
  // show that peers refuse a key the endpoint cannot prove.
  std::optional<KeyBytes> claimed_key_for_tests;
  // Tests only: sign handshakes with this in place of `secret`; the
  // endpoint's id is then the signer's key.
  std::shared_ptr<const HandshakeSigner> signer_for_tests;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Binds the UDP socket and starts receiving on `ex`. Errors carry the
  // underlying text.
  [[nodiscard]] static IoResult<Endpoint> bind(asio::any_io_executor ex, EndpointConfig config);

  [[nodiscard]] bool valid() const { return h_ != nullptr; }
  [[nodiscard]] const EndpointId& id() const;
  // Its own address: the id and the bound socket address. A wildcard bind
  // (0.0.0.0 or [::]) is given as the loopback address of its family with
  // the bound port: only peers on this host can dial it. The endpoint
  // cannot tell which of the host's addresses another machine reaches it
  // by (NAT, several interfaces), so it names none; bind a specific
  // address for an endpoint that other machines are to dial.
  [[nodiscard]] EndpointAddr addr() const;
  // Seed it with known peers; it also learns from every authenticated connection.
  [[nodiscard]] AddressBook& address_book() const;

  // Connects offering exactly `alpn`. The "Ip" addresses of `addr` are
  // tried in order; with none, the id is looked up (address book, then the
  // same-host directory). Succeeds once the peer has proved addr.id's key
  // and the handshake is confirmed.
  [[nodiscard]] Task<IoResult<Connection>> connect(EndpointAddr addr, std::string alpn) const;
  // The next authenticated incoming connection that chose `alpn` and is
  // still open (one closed while waiting is never handed out).
  [[nodiscard]] Task<IoResult<Connection>> accept(std::string alpn) const;

  // Closes every connection, withdraws the directory entry and the socket.
  // Safe from any thread: the work is queued on the endpoint's executor.
  void close() const;

 private:
  static Task<IoResult<Connection>> connect_task(std::shared_ptr<detail::EndpointHandle> keep, EndpointAddr addr,
                                                 std::string alpn);
  static Task<IoResult<Connection>> accept_task(std::shared_ptr<detail::EndpointHandle> keep, std::string alpn);
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace qel::quic
