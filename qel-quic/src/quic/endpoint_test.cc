// Loopback tests of the QUIC endpoint: who may connect to whom, ALPN
// routing, streams, closing, time-outs, lookups and loss.
#include "quic/endpoint.h"
#include "proto/testing/eventually.h"
#include "proto/testing/scratch.h"
#include "quic/testing/plain_writer.h"
#include "quic/tls_gnutls.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                                \
  do {                                                 \
    if (!(cond)) {                                     \
      ADD_FAILURE() << "assertion failed: " #cond;     \
      co_return;                                       \
    }                                                  \
  } while (0)
#define CO_ASSERT_OK(result)                                        \
  do {                                                              \
    if (!(result)) {                                                \
      ADD_FAILURE() << #result " failed: " << (result).error().text; \
      co_return;                                                    \
    }                                                               \
  } while (0)

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return b;
}

// Reads until the end of the stream.
Task<IoResult<Bytes>> read_all(RecvStream r) {
  Bytes out;
  for (;;) {
    auto chunk = co_await r.read(65536);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Accepts one stream and sends every byte back, then the end.
Task<bool> echo_one(Connection c) {
  auto bi = co_await c.accept_bi();
  if (!bi) co_return false;
  for (;;) {
    auto chunk = co_await bi->recv.read(65536);
    if (!chunk) co_return false;
    if (!*chunk) break;
    if (!co_await bi->send.write_all(**chunk)) co_return false;
  }
  if (!bi->send.finish()) co_return false;
  co_return (co_await bi->send.finished()).has_value();
}

// Sends `data` on a new stream and returns what comes back before the end.
Task<IoResult<Bytes>> echo_through(Connection c, Bytes data) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(data); !w) co_return std::unexpected(w.error());
  if (auto f = bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return co_await read_all(bi->recv);
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QEL_HOME", home_.c_str(), 1); }

  Endpoint bind(std::vector<std::string> alpns, const std::function<void(EndpointConfig&)>& tweak = {}) {
    EndpointConfig cfg;
    cfg.secret = generate_secret();
    cfg.alpns = std::move(alpns);
    if (tweak) tweak(cfg);
    auto ep = Endpoint::bind(rt_.executor(), cfg);
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().text);
    return ep ? *ep : Endpoint{};
  }

  template <class F>
  auto run(F&& body) {
    return rt_.block_on(body());
  }

  // Declared before the runtime so it outlives the runtime's thread, which
  // withdraws endpoints from the folder as they close.
  ::qel::testing::ScratchDir scratch_{"qel-quic-test"};
  const std::filesystem::path home_ = scratch_.path();
  Runtime rt_;
};

TEST_F(QuicTest, BothSidesLearnEachOthersIdOnV4AndV6) {
  for (const char* bind_addr : {"127.0.0.1:0", "[::1]:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(bind_addr);
    auto at = [&](EndpointConfig& c) { c.bind_addr = bind_addr; };
    auto server = bind({"test/a"}, at);
    auto client = bind({}, at);
    run([&]() -> Task<void> {
      auto conn = co_await client.connect(server.addr(), "test/a");
      CO_ASSERT_OK(conn);
      auto in = co_await server.accept("test/a");
      CO_ASSERT_OK(in);
      EXPECT_EQ(conn->remote_id(), server.id());
      EXPECT_EQ(in->remote_id(), client.id());
      EXPECT_EQ(conn->alpn(), "test/a");
      EXPECT_EQ(in->alpn(), "test/a");
      auto paths = conn->paths();
      CO_ASSERT((paths.size()) == (1u));
      EXPECT_EQ(paths[0].addr, server.addr().addrs[0]);
      EXPECT_FALSE(paths[0].closed);
    });
  }
}

// A refused client must never surface on the accepting side: the next
// connection accepted is the good one made afterwards.
TEST_F(QuicTest, WrongIdAndImpostorsAreRefusedInBothDirections) {
  auto server = bind({"test/a"});
  auto client = bind({});
  auto victim = generate_secret();
  auto victim_id = EndpointId{public_key_of(victim)};
  // Holds another key but presents the victim's public key.
  auto impostor_server = bind({"test/a"}, [&](EndpointConfig& c) { c.claimed_key_for_tests = victim_id.bytes; });
  auto impostor_client = bind({}, [&](EndpointConfig& c) { c.claimed_key_for_tests = victim_id.bytes; });
  run([&]() -> Task<void> {
    EndpointAddr wrong_id{victim_id, server.addr().addrs};
    auto wrong = co_await client.connect(wrong_id, "test/a");
    CO_ASSERT(!(wrong.has_value()));
    EXPECT_EQ(wrong.error().text, "peer id mismatch: expected " + victim_id.to_hex() + ", got " + server.id().to_hex());

    EndpointAddr at_impostor{victim_id, impostor_server.addr().addrs};
    auto fake_server = co_await client.connect(at_impostor, "test/a");
    CO_ASSERT(!(fake_server.has_value()));
    EXPECT_EQ(fake_server.error().text, "TLS handshake failed: Decrypt error");

    auto fake_client = co_await impostor_client.connect(server.addr(), "test/a");
    CO_ASSERT(!(fake_client.has_value()));
    EXPECT_EQ(fake_client.error().text, "peer refused the handshake: Decrypt error");

    auto good = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT_OK(good);
    auto in = co_await server.accept("test/a");
    CO_ASSERT_OK(in);
    EXPECT_EQ(in->remote_id(), client.id());
  });
}

TEST_F(QuicTest, RoutesByAlpnAndRefusesUnknownOrMissingOnes) {
  auto server = bind({"test/x", "test/y"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto y = co_await client.connect(server.addr(), "test/y");
    auto x = co_await client.connect(server.addr(), "test/x");
    CO_ASSERT(x && y);
    auto in_x = co_await server.accept("test/x");
    auto in_y = co_await server.accept("test/y");
    CO_ASSERT(in_x && in_y);
    EXPECT_EQ(in_x->alpn(), "test/x");
    EXPECT_EQ(in_y->alpn(), "test/y");

    struct Case {
      const char* alpn;
      const char* text;
    };
    for (auto c : {Case{"test/z", "peer refused the handshake: No supported application protocol could be negotiated"},
                   Case{"", "peer refused the handshake: No supported application protocol could be negotiated"}}) {
      SCOPED_TRACE(c.alpn);
      auto r = co_await client.connect(server.addr(), c.alpn);
      CO_ASSERT(!(r.has_value()));
      EXPECT_EQ(r.error().text, c.text);
    }
    auto unknown = co_await server.accept("test/z");
    CO_ASSERT(!(unknown.has_value()));
    EXPECT_EQ(unknown.error().text, "ALPN `test/z` is not accepted by this endpoint");
  });
}

TEST_F(QuicTest, EchoesOneMebibyteWithFinishAndEndOfStream) {
  auto server = bind({"test/echo"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await client.connect(server.addr(), "test/echo");
    CO_ASSERT_OK(conn);
    auto in = co_await server.accept("test/echo");
    CO_ASSERT_OK(in);
    TaskSet<bool> side(ex);
    side.spawn(echo_one(*in));
    auto data = pattern(1 << 20);
    auto back = co_await echo_through(*conn, data);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
    auto echoed = co_await side.next();
    EXPECT_TRUE(echoed && *echoed && **echoed);
  });
}

// The peer's stream credit must come back as streams close: more streams
// than the limit, one after another, all complete.
TEST_F(QuicTest, StreamCreditReturnsAsStreamsClose) {
  auto server = bind({"test/echo"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await client.connect(server.addr(), "test/echo");
    auto in = co_await server.accept("test/echo");
    CO_ASSERT(conn && in);
    constexpr int kStreams = static_cast<int>(MAX_PEER_BIDI_STREAMS) + 30;
    TaskSet<bool> side(ex);
    side.spawn([](Connection c) -> Task<bool> {
      for (int i = 0; i < kStreams; ++i) {
        if (!co_await echo_one(c)) co_return false;
      }
      co_return true;
    }(*in));
    for (int i = 0; i < kStreams; ++i) {
      Bytes one{static_cast<std::uint8_t>(i)};
      auto back = co_await echo_through(*conn, one);
      CO_ASSERT_OK(back);
      CO_ASSERT(*back == one);
    }
    auto all = co_await side.next();
    EXPECT_TRUE(all && *all && **all);
  });
}

TEST_F(QuicTest, ReadIsBoundedAndReadExactSpansSmallWrites) {
  auto server = bind({"test/a"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto conn = co_await client.connect(server.addr(), "test/a");
    auto in = co_await server.accept("test/a");
    CO_ASSERT(conn && in);
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(70);
    for (std::size_t i = 0; i < data.size(); i += 7) {
      Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + 7));
      CO_ASSERT(co_await bi->send.write_all(piece));
    }
    CO_ASSERT(bi->send.finish());
    auto peer = co_await in->accept_bi();
    CO_ASSERT_OK(peer);
    auto first = co_await peer->recv.read(5);
    CO_ASSERT(first && *first);
    EXPECT_GE((*first)->size(), 1u);
    EXPECT_LE((*first)->size(), 5u);
    Bytes rest(70 - (*first)->size());
    CO_ASSERT(co_await peer->recv.read_exact(rest));
    Bytes got = **first;
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
    Bytes more(1);
    auto early = co_await peer->recv.read_exact(more);
    CO_ASSERT(!(early.has_value()));
    EXPECT_EQ(early.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(early.error().text, "stream ended after 0 of 1 bytes");
    EXPECT_FALSE(bi->send.finish().has_value());  // already finished
  });
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeerAndWakeItsReaders) {
  auto server = bind({"test/a"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await client.connect(server.addr(), "test/a");
    auto in = co_await server.accept("test/a");
    CO_ASSERT(conn && in);
    auto bi = co_await conn->open_bi();
    CO_ASSERT_OK(bi);
    Bytes one{1};
    CO_ASSERT(co_await bi->send.write_all(one));
    auto peer = co_await in->accept_bi();
    CO_ASSERT_OK(peer);
    Bytes got(1);
    CO_ASSERT(co_await peer->recv.read_exact(got));
    // The peer's reader now blocks; the close must wake it with the reason.
    TaskSet<std::string> blocked(ex);
    blocked.spawn([](RecvStream r) -> Task<std::string> {
      auto chunk = co_await r.read(10);
      co_return chunk ? std::string("data") : chunk.error().text;
    }(peer->recv));
    conn->close(7, "going away: test");
    auto woken = co_await blocked.next();
    CO_ASSERT(woken && *woken);
    EXPECT_EQ(**woken, "closed by peer: code 7, reason \"going away: test\"");
    auto info = co_await in->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, "going away: test");
    auto local = co_await conn->closed();
    EXPECT_EQ(local.kind, CloseInfo::Kind::Local);
    auto after = co_await conn->open_bi();
    CO_ASSERT(!(after.has_value()));
    EXPECT_EQ(after.error().text, "connection closed locally");
    EXPECT_TRUE(conn->paths()[0].closed);
  });
}

TEST_F(QuicTest, IdleConnectionsTimeOutUnlessKeptAlive) {
  auto idle = [](EndpointConfig& c) {
    c.idle_timeout = 300ms;
    c.keep_alive = 0ms;
  };
  auto server = bind({"test/a"}, idle);
  auto client = bind({}, idle);
  auto kept = bind({}, [](EndpointConfig& c) {
    c.idle_timeout = 300ms;
    c.keep_alive = 100ms;
  });
  run([&]() -> Task<void> {
    auto conn = co_await client.connect(server.addr(), "test/a");
    auto in = co_await server.accept("test/a");
    CO_ASSERT(conn && in);
    auto both = co_await with_timeout(5s, [](Connection a, Connection b) -> Task<bool> {
      auto ia = co_await a.closed();
      auto ib = co_await b.closed();
      co_return ia.kind == CloseInfo::Kind::TimedOut && ib.kind == CloseInfo::Kind::TimedOut;
    }(*conn, *in));
    EXPECT_EQ(both, std::optional<bool>(true));

    auto alive = co_await kept.connect(server.addr(), "test/a");
    CO_ASSERT_OK(alive);
    // Three idle time-outs pass without traffic from the application.
    auto closed = co_await with_timeout(900ms, alive->closed());
    EXPECT_FALSE(closed.has_value());
  });
}

TEST_F(QuicTest, ConnectsByIdThroughTheAddressBookAndTheDirectory) {
  auto dir = home_ / "endpoints";
  auto in_dir = [&](EndpointConfig& c) { c.directory = testing::plain_directory(dir); };
  auto server = bind({"test/a"}, in_dir);
  auto client = bind({"test/a"}, in_dir);
  auto stranger = bind({});  // knows nobody, uses no directory
  EXPECT_TRUE(std::filesystem::exists(dir / (server.id().to_hex() + ".json")));
  run([&]() -> Task<void> {
    EndpointAddr id_only{server.id(), {}};
    // Directory: the id alone.
    auto via_dir = co_await client.connect(id_only, "test/a");
    CO_ASSERT_OK(via_dir);
    auto in = co_await server.accept("test/a");
    CO_ASSERT_OK(in);

    // Address book, seeded.
    auto unknown = co_await stranger.connect(id_only, "test/a");
    CO_ASSERT(!(unknown.has_value()));
    EXPECT_EQ(unknown.error().text, "no address known for " + server.id().to_hex());
    stranger.address_book().add(server.addr());
    auto via_book = co_await stranger.connect(id_only, "test/a");
    CO_ASSERT_OK(via_book);
    CO_ASSERT(co_await server.accept("test/a"));

    // Address book, learned: the server dials back the stranger's id.
    auto learned = server.address_book().resolve(stranger.id());
    CO_ASSERT((learned.size()) == (1u));
    EXPECT_EQ(learned[0], stranger.addr().addrs[0]);
  });
  server.close();
  client.close();
  run([&]() -> Task<void> { co_return; });  // the close ran before this
  EXPECT_FALSE(std::filesystem::exists(dir / (server.id().to_hex() + ".json")));
}

// One handshake from `client`: the connection as `server` took it. The
// client's end stays open until then, so it is the one taken.
Task<IoResult<Connection>> taken_by(Endpoint server, Endpoint client) {
  auto dialled = co_await client.connect(server.addr(), "test/a");
  if (!dialled) co_return std::unexpected(dialled.error());
  co_return co_await server.accept("test/a");
}

// Peers cannot grow the address book, whatever keys and ports they come
// from: past its bounds the least recently seen goes. What is kept is
// dialled by the id alone, the newest address first, and neither an open
// connection's address nor one the owner added is pushed out.
TEST_F(QuicTest, AddressBookForgetsTheLeastRecentlySeenAndDialsWhatItKept) {
  auto server = bind({"test/a"}, [](EndpointConfig& c) { c.address_book_limits = {3, 2}; });
  auto given = bind({"test/a"});
  server.address_book().add(given.addr());
  const auto seed = generate_secret();
  auto repeated_key = [&](EndpointConfig& c) { c.secret = seed; };
  auto only_addr = [](const Endpoint& e) { return std::vector<TransportAddr>{e.addr().addrs[0]}; };
  run([&]() -> Task<void> {
    auto live_client = bind({"test/a"});
    auto live = co_await live_client.connect(server.addr(), "test/a");  // both ends open to the end
    CO_ASSERT_OK(live);
    auto live_in = co_await server.accept("test/a");
    CO_ASSERT_OK(live_in);
    std::vector<Endpoint> fresh, ports;
    for (int i = 0; i < 5; ++i) {
      fresh.push_back(bind({"test/a"}));
      auto in = co_await taken_by(server, fresh.back());
      CO_ASSERT_OK(in);
      in->close(0, "done");
    }
    for (int i = 0; i < 4; ++i) {
      ports.push_back(bind({"test/a"}, repeated_key));  // the same key on a new port
      auto in = co_await taken_by(server, ports.back());
      CO_ASSERT_OK(in);
      in->close(0, "done");
    }

    auto& book = server.address_book();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(book.resolve(fresh[i].id()).empty()) << "fresh key " << i;
    EXPECT_EQ(book.resolve(fresh[4].id()), only_addr(fresh[4]));
    EXPECT_EQ(book.resolve(ports[0].id()),
              (std::vector<TransportAddr>{ports[3].addr().addrs[0], ports[2].addr().addrs[0]}));
    EXPECT_EQ(book.resolve(live_client.id()), only_addr(live_client));
    EXPECT_EQ(book.resolve(given.id()), only_addr(given));

    for (const Endpoint* peer : {&ports[3], &fresh[4], &live_client, &given}) {
      auto back = co_await server.connect(EndpointAddr{peer->id(), {}}, "test/a");
      CO_ASSERT_OK(back);
      EXPECT_EQ(back->paths()[0].addr, peer->addr().addrs[0]);
    }
  });
}

std::string port_of(const Endpoint& e) {
  auto text = std::get<IpAddr>(e.addr().addrs[0]).text;
  return text.substr(text.rfind(':') + 1);
}

TEST_F(QuicTest, SilentPeerTimesOutAndEndpointCloseEndsEverything) {
  auto client = bind({}, [](EndpointConfig& c) { c.handshake_timeout = 300ms; });
  auto server = bind({"test/a"});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A socket that never answers.
    asio::ip::udp::socket mute(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EndpointAddr silent{server.id(), {IpAddr{fmt::format("127.0.0.1:{}", mute.local_endpoint().port())}}};
    auto r = co_await client.connect(silent, "test/a");
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text, "timed out");

    auto conn = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT_OK(conn);
    TaskSet<std::string> waiting(ex);
    waiting.spawn([](Endpoint s) -> Task<std::string> {
      auto first = co_await s.accept("test/a");  // the connection made above
      auto next = co_await s.accept("test/a");   // woken by the close
      co_return first && !next ? next.error().text : std::string("unexpected");
    }(server));
    server.close();
    auto woken = co_await waiting.next();
    CO_ASSERT(woken && *woken);
    EXPECT_EQ(**woken, "endpoint closed");
    auto info = co_await conn->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(info.reason, "endpoint closed");
  });
}

// Forwards datagrams between one client and `server`, dropping a share.
Task<void> lossy_relay(std::shared_ptr<asio::ip::udp::socket> sock, asio::ip::udp::endpoint server,
                       double drop, std::shared_ptr<std::size_t> dropped) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> coin(0, 1);
  asio::ip::udp::endpoint client, from;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    asio::ip::udp::endpoint to = from == server ? client : server;
    if (from != server) client = from;
    if (coin(rng) < drop) {
      ++*dropped;
      continue;
    }
    std::error_code ec;
    sock->send_to(asio::buffer(buf.data(), n), to, 0, ec);
  }
}

TEST_F(QuicTest, EchoCompletesThroughALossyRelay) {
  auto server = bind({"test/echo"});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server_ep = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::stoi(port_of(server))));
    auto dropped = std::make_shared<std::size_t>(0);
    TaskSet<std::monostate> relay(ex);
    relay.spawn([](auto s, auto to, auto d) -> Task<std::monostate> {
      co_await lossy_relay(s, to, 0.05, d);
      co_return std::monostate{};
    }(sock, server_ep, dropped));
    auto relay_addr = fmt::format("127.0.0.1:{}", sock->local_endpoint().port());
    EndpointAddr via_relay{server.id(), {IpAddr{relay_addr}}};
    auto conn = co_await client.connect(via_relay, "test/echo");
    CO_ASSERT_OK(conn);
    auto in = co_await server.accept("test/echo");
    CO_ASSERT_OK(in);
    TaskSet<bool> side(ex);
    side.spawn(echo_one(*in));
    auto data = pattern(1 << 20);
    auto back = co_await echo_through(*conn, data);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
    EXPECT_GT(*dropped, 0u);
  });
}

KeyBytes key_from_hex(std::string_view hex) {
  auto id = EndpointId::from_hex(hex);
  if (!id) throw std::invalid_argument("bad hex");
  return id->bytes;
}

// Signs for a key whose signatures anyone can forge: with the neutral
// element as the key A, R = [r]B and S = r satisfy [S]B = R + [h]A for
// every message, without any secret.
class ForgingSigner final : public HandshakeSigner {
 public:
  explicit ForgingSigner(KeyBytes presented) : key_(presented) {}
  const KeyBytes& public_key() const override { return key_; }
  bool sign(std::span<const std::uint8_t>, std::span<std::uint8_t, SIGNATURE_LEN> sig) const override {
    std::uint8_t r[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_random(r);
    if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r) != 0) return false;
    std::memcpy(sig.data() + 32, r, 32);
    return true;
  }

 private:
  KeyBytes key_;
};

// A peer id always names a key whose secret someone holds: a key anyone can
// sign for is refused on both sides, and the refused client never reaches
// accept(). A non-canonical encoding of that key fails the signature check.
TEST_F(QuicTest, ForgeablePeerKeysAreRefusedOnBothSides) {
  struct Row {
    const char* name;
    const char* key;
    std::string at_server;    // what dialling the forger reports
    std::string from_client;  // what the forger dialling us reports
  };
  const Row rows[] = {
      {"neutral element", "0100000000000000000000000000000000000000000000000000000000000000",
       "peer key 0100000000000000000000000000000000000000000000000000000000000000 has small order",
       "peer refused the handshake: Certificate is bad"},
      {"neutral element, non-canonical y = p + 1",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "TLS handshake failed: Decrypt error",
       "peer refused the handshake: Decrypt error"},
  };
  auto server = bind({"test/a"});
  auto client = bind({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = key_from_hex(row.key);
    auto forge = [&](EndpointConfig& c) { c.signer_for_tests = std::make_shared<ForgingSigner>(key); };
    auto forged_server = bind({"test/a"}, forge);
    auto forged_client = bind({}, forge);
    run([&]() -> Task<void> {
      EXPECT_EQ(forged_server.id().bytes, key);
      auto at_forged = co_await client.connect(forged_server.addr(), "test/a");
      CO_ASSERT(!at_forged.has_value());
      EXPECT_EQ(at_forged.error().text, row.at_server);

      auto from_forged = co_await forged_client.connect(server.addr(), "test/a");
      CO_ASSERT(!from_forged.has_value());
      EXPECT_EQ(from_forged.error().text, row.from_client);

      auto good = co_await client.connect(server.addr(), "test/a");
      CO_ASSERT_OK(good);
      auto in = co_await server.accept("test/a");
      CO_ASSERT_OK(in);
      EXPECT_EQ(in->remote_id(), client.id());
    });
  }
}

TEST(QuicPeerKey, RefusesKeysThatDoNotDecodeOrHaveSmallOrder) {
  struct Row {
    const char* name;
    const char* key;
    const char* why;  // "" when accepted
  };
  const Row rows[] = {
      {"neutral element", "0100000000000000000000000000000000000000000000000000000000000000", "has small order"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "has small order"},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", "has small order"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "has small order"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "is not a valid Ed25519 key"},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "is not a valid Ed25519 key"},
      {"no x for y = 2", "0200000000000000000000000000000000000000000000000000000000000000",
       "is not a valid Ed25519 key"},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto why = detail::refuse_peer_key(key_from_hex(row.key));
    if (*row.why == 0) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      EXPECT_EQ(why, fmt::format("peer key {} {}", row.key, row.why));
    }
  }
  EXPECT_EQ(detail::refuse_peer_key(public_key_of(generate_secret())), std::nullopt);
}

// Hands out memory the test keeps, and remembers what was in it when given back.
class WatchedMemory final : public SecretMemory {
 public:
  std::uint8_t* allocate(std::size_t n) override {
    blocks.emplace_back(std::make_unique<std::uint8_t[]>(n), n);
    return blocks.back().first.get();
  }
  void release(std::uint8_t* p, std::size_t n) override {
    for (auto& [block, size] : blocks) {
      if (block.get() == p) released.emplace_back(p, p + n);
    }
  }
  std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> blocks;
  std::vector<Bytes> released;
};

TEST(QuicSecret, TheEndpointsCopyOfItsSeedIsWipedWhenItIsDropped) {
  auto memory = std::make_shared<WatchedMemory>();
  const KeyBytes seed = generate_secret();
  {
    Runtime rt;
    EndpointConfig cfg;
    cfg.secret = seed;
    cfg.secret_memory = memory;
    cfg.alpns = {"test/a"};
    auto server = Endpoint::bind(rt.executor(), cfg);
    cfg.secret_memory = nullptr;
    cfg.secret = generate_secret();
    auto client = Endpoint::bind(rt.executor(), cfg);
    ASSERT_TRUE(server && client);
    ASSERT_EQ(memory->blocks.size(), 1u);
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), memory->blocks[0].first.get()));
    // The seed signs for the server: the handshake proves it.
    auto ok = rt.block_on([](Endpoint s, Endpoint c) -> Task<bool> {
      auto conn = co_await c.connect(s.addr(), "test/a");
      co_return conn.has_value() && conn->remote_id() == s.id();
    }(*server, *client));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(memory->released.empty());
  }
  ASSERT_EQ(memory->released.size(), 1u);
  EXPECT_EQ(memory->released[0], Bytes(memory->blocks[0].second, 0));
  const auto* kept = memory->blocks[0].first.get();
  EXPECT_TRUE(std::all_of(kept, kept + memory->blocks[0].second, [](std::uint8_t b) { return b == 0; }));
}

// The TLS library writes every secret to the file SSLKEYLOGFILE names on its
// own, once the variable is set when its process makes its first handshake:
// this runs in a process of its own so that handshake is the first.
TEST_F(QuicTest, NoKeyLogUnlessTheDebugOptionAsksForOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto env_log = home_ / "env-keys.log";
  const auto debug_log = home_ / "debug-keys.log";
  ::setenv("SSLKEYLOGFILE", env_log.c_str(), 1);
  EXPECT_EXIT(
      {
        // This process ends without the fixture's tear-down: its folder goes here.
        auto finish = [&](int code) {
          std::filesystem::remove_all(home_);
          std::_Exit(code);
        };
        auto server = bind({"test/a"}, [&](EndpointConfig& c) { c.tls_key_log = debug_log; });
        auto client = bind({});
        run([&]() -> Task<void> {
          auto conn = co_await client.connect(server.addr(), "test/a");
          if (!conn) finish(3);
        });
        std::ifstream in(debug_log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool debug_logged = text.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET ") != std::string::npos &&
                            text.find("SERVER_TRAFFIC_SECRET_0 ") != std::string::npos;
        finish(std::filesystem::exists(env_log) ? 1 : debug_logged ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("SSLKEYLOGFILE");
}

// Connections that close before they are taken never reach accept().
TEST_F(QuicTest, AcceptSkipsConnectionsClosedBeforeTheyWereTaken) {
  auto server = bind({"test/a"});
  auto client = bind({});
  run([&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto conn = co_await client.connect(server.addr(), "test/a");
      CO_ASSERT_OK(conn);
      conn->close(9, "gone");
    }
    // Sent after the closes from the same socket, so it completes after
    // the server has read them.
    auto live = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT_OK(live);
    auto bi = co_await live->open_bi();
    CO_ASSERT_OK(bi);
    Bytes marker{42};
    CO_ASSERT(co_await bi->send.write_all(marker));
    auto in = co_await server.accept("test/a");
    CO_ASSERT_OK(in);
    EXPECT_EQ(in->close_info(), std::nullopt);
    auto peer = co_await in->accept_bi();
    CO_ASSERT_OK(peer);
    Bytes got(1);
    CO_ASSERT(co_await peer->recv.read_exact(got));
    EXPECT_EQ(got, marker);
    auto none = co_await with_timeout(200ms, server.accept("test/a"));
    EXPECT_FALSE(none.has_value());
  });
}

// Past the limit of connections waiting for accept(), the next one is
// refused with a QUIC close; taking one makes room again.
TEST_F(QuicTest, AcceptQueueIsBoundedAndRefusesBeyondIt) {
  auto server = bind({"test/a", "test/b"});
  auto client = bind({});
  run([&]() -> Task<void> {
    std::vector<Connection> waiting;
    for (std::size_t i = 0; i < ACCEPT_QUEUE_LIMIT; ++i) {
      auto conn = co_await client.connect(server.addr(), "test/a");
      CO_ASSERT_OK(conn);
      waiting.push_back(*conn);
    }
    auto over = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT(!over.has_value());
    EXPECT_EQ(over.error().text, "peer closed with transport error 0x2: accept queue full");
    auto other_alpn = co_await client.connect(server.addr(), "test/b");  // each ALPN has its own queue
    CO_ASSERT_OK(other_alpn);

    auto first = co_await server.accept("test/a");
    CO_ASSERT_OK(first);
    auto again = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT_OK(again);
    for (auto& c : waiting) EXPECT_EQ(c.close_info(), std::nullopt);
  });
}

// First Initials of `n` distinct connections, as a real client sends them
// to a socket that never answers.
Task<std::vector<Bytes>> capture_initials(Endpoint dialler, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket mute(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EndpointAddr to{EndpointId{public_key_of(generate_secret())},
                  {IpAddr{fmt::format("127.0.0.1:{}", mute.local_endpoint().port())}}};
  TaskSet<bool> dials(ex);
  for (std::size_t i = 0; i < n; ++i) {
    dials.spawn([](Endpoint e, EndpointAddr a) -> Task<bool> { co_return (co_await e.connect(a, "test/a")).has_value(); }(
        dialler, to));
  }
  std::set<Bytes> seen;
  std::vector<Bytes> out;
  Bytes buf(65536);
  while (out.size() < n) {
    asio::ip::udp::endpoint from;
    auto got = co_await mute.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    if (got < 7 || !(buf[0] & 0x80) || 6u + buf[5] > got) continue;
    if (seen.insert(Bytes(buf.begin() + 6, buf.begin() + 6 + buf[5])).second) out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  co_return out;
}

// Distinct connections that answered on `sock` (by the id they address).
std::size_t answered_connections(asio::ip::udp::socket& sock) {
  std::set<Bytes> ids;
  Bytes buf(65536);
  sock.non_blocking(true);
  for (;;) {
    std::error_code ec;
    asio::ip::udp::endpoint from;
    auto got = sock.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    if (got >= 7 && (buf[0] & 0x80) && 6u + buf[5] <= got) ids.insert(Bytes(buf.begin() + 6, buf.begin() + 6 + buf[5]));
  }
  return ids.size();
}

// A UDP socket on `ip` (every address of 127.0.0.0/8 is this host), any port.
std::unique_ptr<asio::ip::udp::socket> socket_at(asio::any_io_executor ex, const std::string& ip) {
  return std::make_unique<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
}

// The n-th loopback IP after 127.0.0.1.
std::string other_ip(std::size_t n) { return fmt::format("127.0.0.{}", 2 + n); }

asio::ip::udp::endpoint v4_socket_addr(const Endpoint& e) {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(port_of(e))));
}

// Handshakes in progress are bounded per sending IP, whatever ports it sends
// from, and per endpoint; a dual-stack endpoint sees the IPv4 senders as
// IPv4-mapped IPv6, the same IPs. Initials past the bounds build nothing
// and, with Retries off, get no answer; a client on another IP still gets
// through once a slot is free.
TEST_F(QuicTest, HandshakesInProgressAreBoundedPerIpAndPerEndpoint) {
  for (const char* bind_addr : {"127.0.0.1:0", "[::]:0"}) {
    SCOPED_TRACE(bind_addr);
    // Without Retries, so the bounds themselves show.
    auto server = bind({"test/a"}, [&](EndpointConfig& c) {
      c.bind_addr = bind_addr;
      c.handshake_timeout = 500ms;
      c.retry_threshold = MAX_HANDSHAKES_IN_PROGRESS;
    });
    auto dialler = bind({});
    auto client = bind({});
    run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      constexpr std::size_t kIps = MAX_HANDSHAKES_IN_PROGRESS / MAX_HANDSHAKES_PER_IP + 1;
      constexpr std::size_t kPorts = MAX_HANDSHAKES_PER_IP + 2;  // one Initial from each
      auto initials = co_await capture_initials(dialler, kIps * kPorts);
      auto server_ep = v4_socket_addr(server);
      std::vector<std::vector<std::unique_ptr<asio::ip::udp::socket>>> socks(kIps);
      std::size_t next = 0;
      for (std::size_t ip = 0; ip < kIps; ++ip) {
        for (std::size_t port = 0; port < kPorts; ++port) {
          socks[ip].push_back(socket_at(ex, other_ip(ip)));
          socks[ip].back()->send_to(asio::buffer(initials[next++]), server_ep);
        }
      }
      // Every slot is taken: this Initial is dropped until handshakes time
      // out, and then its retransmission gets through.
      EndpointAddr at{server.id(), {IpAddr{fmt::format("127.0.0.1:{}", server_ep.port())}}};
      auto conn = co_await client.connect(at, "test/a");
      CO_ASSERT_OK(conn);
      for (std::size_t ip = 0; ip < kIps; ++ip) {
        SCOPED_TRACE(other_ip(ip));
        std::size_t answered = 0;
        for (auto& sock : socks[ip]) answered += answered_connections(*sock);
        EXPECT_EQ(answered, ip + 1 < kIps ? MAX_HANDSHAKES_PER_IP : 0u);
      }
    });
  }
}

// The first packet of a datagram, when it has a long header.
struct LongPacket {
  enum Type { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3 };
  int type = -1;
  Bytes dcid, scid;
  std::size_t token_len = 0;  // Initial only
};

std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> d, std::size_t& at) {
  if (at >= d.size()) return std::nullopt;
  std::size_t len = std::size_t{1} << (d[at] >> 6);
  if (d.size() - at < len) return std::nullopt;
  std::uint64_t v = d[at] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[at + i];
  at += len;
  return v;
}

std::optional<LongPacket> long_packet(std::span<const std::uint8_t> d) {
  if (d.size() < 7 || !(d[0] & 0x80)) return std::nullopt;
  LongPacket p;
  p.type = (d[0] >> 4) & 3;
  std::size_t at = 5;
  for (Bytes* cid : {&p.dcid, &p.scid}) {
    if (at >= d.size() || d.size() - at - 1 < d[at]) return std::nullopt;
    cid->assign(d.begin() + static_cast<std::ptrdiff_t>(at + 1), d.begin() + static_cast<std::ptrdiff_t>(at + 1 + d[at]));
    at += 1 + d[at];
  }
  if (p.type == LongPacket::Initial) {
    auto token = read_varint(d, at);
    if (!token) return std::nullopt;
    p.token_len = static_cast<std::size_t>(*token);
  }
  return p;
}

// First reply to each connection (by the id it addresses): its packet type.
Task<void> read_replies(asio::ip::udp::socket* sock, std::size_t n, std::map<Bytes, int>* out) {
  Bytes buf(65536);
  while (out->size() < n) {
    asio::ip::udp::endpoint from;
    auto got = co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto p = long_packet(std::span(buf.data(), got));
    if (p) out->emplace(p->dcid, p->type);
  }
}

// How many of `n` connections that sent on `sock` were first answered with
// each packet type; bounded, so a missing answer shows as a short count.
Task<std::map<int, std::size_t>> answer_kinds(asio::ip::udp::socket& sock, std::size_t n) {
  std::map<Bytes, int> first;
  (void)co_await with_timeout(5s, read_replies(&sock, n, &first));
  std::map<int, std::size_t> kinds;
  for (const auto& [id, type] : first) ++kinds[type];
  co_return kinds;
}

using Kinds = std::map<int, std::size_t>;

// Accepts one connection and echoes one stream on it.
Task<bool> accept_and_echo(Endpoint server, std::string alpn) {
  auto in = co_await server.accept(alpn);
  if (!in) co_return false;
  co_return co_await echo_one(*in);
}

// Up to the threshold every new Initial takes a handshake slot and no Retry
// is sent; from the threshold on, each new Initial without a token, from
// any socket and however many, is answered with a Retry and takes none. An
// honest client answers the Retry and connects.
TEST_F(QuicTest, InitialsPastTheRetryThresholdGetARetryAndTakeNoSlot) {
  auto server = bind({"test/a"});  // the flood's slots stay taken for the default handshake time-out
  auto dialler = bind({});
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t kPerSocket = MAX_HANDSHAKES_PER_IP / 2;  // under the per-address cap
    constexpr std::size_t kSlots = RETRY_THRESHOLD_HANDSHAKES;
    static_assert(kSlots % kPerSocket == 0 && kSlots < MAX_HANDSHAKES_IN_PROGRESS);
    constexpr std::size_t kOver = 3 * MAX_HANDSHAKES_PER_IP;  // Retries know no per-address cap
    auto initials = co_await capture_initials(dialler, kSlots + 1 + kOver);
    auto server_ep = v4_socket_addr(server);
    auto new_socket = [&] { return socket_at(ex, "127.0.0.1"); };
    std::size_t next = 0;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> below;  // each on an IP of its own
    for (std::size_t sent = 0; sent < kSlots; sent += kPerSocket) {
      below.push_back(socket_at(ex, other_ip(below.size())));
      for (std::size_t i = 0; i < kPerSocket; ++i) below.back()->send_to(asio::buffer(initials[next++]), server_ep);
    }
    Kinds below_kinds;
    for (auto& sock : below) {
      auto kinds = co_await answer_kinds(*sock, kPerSocket);
      for (auto [type, n] : kinds) below_kinds[type] += n;
    }
    EXPECT_EQ(below_kinds, (Kinds{{LongPacket::Initial, kSlots}}));

    auto at_threshold = new_socket();
    at_threshold->send_to(asio::buffer(initials[next++]), server_ep);
    auto at_kinds = co_await answer_kinds(*at_threshold, 1);
    EXPECT_EQ(at_kinds, (Kinds{{LongPacket::Retry, 1}}));
    auto over = new_socket();
    for (std::size_t i = 0; i < kOver; ++i) over->send_to(asio::buffer(initials[next++]), server_ep);
    auto over_kinds = co_await answer_kinds(*over, kOver);
    EXPECT_EQ(over_kinds, (Kinds{{LongPacket::Retry, kOver}}));

    TaskSet<bool> side(ex);
    side.spawn(accept_and_echo(server, "test/a"));
    auto conn = co_await client.connect(server.addr(), "test/a");
    CO_ASSERT_OK(conn);
    auto data = pattern(10'000);
    auto back = co_await echo_through(*conn, data);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
  });
}

// Passes datagrams between one client and `server`, keeping a copy of each;
// while `hold` is set, client Initials that carry a token are kept back.
struct Recorded {
  std::vector<Bytes> from_client, from_server, held;
  bool hold = true;
};

Task<void> recording_relay(std::shared_ptr<asio::ip::udp::socket> sock, asio::ip::udp::endpoint server,
                           std::shared_ptr<Recorded> rec) {
  asio::ip::udp::endpoint client, from;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    Bytes copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (from == server) {
      rec->from_server.push_back(copy);
    } else {
      client = from;
      rec->from_client.push_back(copy);
      auto p = long_packet(copy);
      if (rec->hold && p && p->type == LongPacket::Initial && p->token_len > 0) {
        rec->held.push_back(std::move(copy));
        continue;
      }
    }
    std::error_code ec;
    sock->send_to(asio::buffer(copy), from == server ? client : server, 0, ec);
  }
}

// The client answers a Retry with its token. The token is bound to the
// address the Retry went to: the same Initial from another socket is
// refused with a bare close (never the server's first flight, which a
// server pads to 1200 bytes); from the client's address it is accepted, and
// the handshake completes (the client checks that the server names both
// the id it first dialed and the Retry's id).
TEST_F(QuicTest, ClientsFollowARetryWhoseTokenWorksOnlyFromItsAddress) {
  auto server = bind({"test/echo"}, [](EndpointConfig& c) { c.retry_threshold = 0; });  // a Retry every time
  auto client = bind({});
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto relay_sock = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto server_ep = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::stoi(port_of(server))));
    auto rec = std::make_shared<Recorded>();
    TaskSet<std::monostate> relay(ex);
    relay.spawn([](auto s, auto to, auto r) -> Task<std::monostate> {
      co_await recording_relay(s, to, r);
      co_return std::monostate{};
    }(relay_sock, server_ep, rec));
    EndpointAddr via_relay{server.id(), {IpAddr{fmt::format("127.0.0.1:{}", relay_sock->local_endpoint().port())}}};

    TaskSet<bool> side(ex);
    side.spawn(accept_and_echo(server, "test/echo"));
    TaskSet<IoResult<Connection>> dial(ex);
    dial.spawn(client.connect(via_relay, "test/echo"));
    const auto until = std::chrono::steady_clock::now() + ::qel::testing::kHangBound;
    while (rec->held.empty() && std::chrono::steady_clock::now() < until) co_await sleep_for(1ms);
    CO_ASSERT(!rec->held.empty());

    asio::ip::udp::socket elsewhere(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    elsewhere.send_to(asio::buffer(rec->held.front()), server_ep);
    Bytes reply(65536);
    asio::ip::udp::endpoint from;
    auto got = co_await with_timeout(5s, elsewhere.async_receive_from(asio::buffer(reply), from, asio::use_awaitable));
    CO_ASSERT(got.has_value());
    auto p = long_packet(std::span(reply.data(), *got));
    CO_ASSERT(p.has_value());
    EXPECT_EQ(p->type, LongPacket::Initial);
    EXPECT_LT(*got, 1200u);

    rec->hold = false;
    relay_sock->send_to(asio::buffer(rec->held.front()), server_ep);
    auto dialed = co_await dial.next();
    CO_ASSERT(dialed && *dialed);
    CO_ASSERT_OK(**dialed);
    Connection conn = ***dialed;
    auto data = pattern(10'000);
    auto back = co_await echo_through(conn, data);
    CO_ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
    std::size_t retries = 0;
    for (const auto& d : rec->from_server) {
      if (auto q = long_packet(d); q && q->type == LongPacket::Retry) ++retries;
    }
    EXPECT_EQ(retries, 1u);
  });
}

// Relays one client's datagrams to a server until the server sends one
// that is not a Retry; from then on the server's datagrams are held and the
// client's dropped, so the handshake stalls as soon as the server has built
// it (after the Retry, when there is one). release() hands the held
// datagrams over and relays everything from then on.
struct Stall {
  Stall(asio::any_io_executor ex, const std::string& ip)
      : sock(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)), changed(ex) {}
  void release() {
    released = true;
    std::error_code ec;
    for (const auto& d : held) sock.send_to(asio::buffer(d), client, 0, ec);
  }
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint client;
  std::vector<Bytes> held;
  bool released = false;
  Notify changed;  // a datagram was held
};

Task<void> stalling_relay(std::shared_ptr<Stall> st, asio::ip::udp::endpoint server) {
  asio::ip::udp::endpoint from;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await st->sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    Bytes copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    const bool holding = !st->released && !st->held.empty();
    std::error_code ec;
    if (from != server) {
      st->client = from;
      if (!holding) st->sock.send_to(asio::buffer(copy), server, 0, ec);
      continue;
    }
    auto p = long_packet(copy);
    if (st->released || (!holding && p && p->type == LongPacket::Retry)) {
      st->sock.send_to(asio::buffer(copy), st->client, 0, ec);
      continue;
    }
    st->held.push_back(std::move(copy));
    st->changed.notify_all();
  }
}

// Handshakes with `server` that stall as soon as it has built them, each
// dialled from `dialler` through a relay port of its own, opened one at a
// time: the first is the oldest.
class Stalls {
 public:
  Stalls(asio::any_io_executor ex, Endpoint dialler, Endpoint server)
      : ex_(ex), dialler_(std::move(dialler)), server_(std::move(server)), relays_(ex), dials_(ex) {}

  // One more, through a relay on `ip`; false when the server built nothing.
  Task<bool> open(std::string ip) {
    auto st = std::make_shared<Stall>(ex_, ip);
    relays_.spawn([](std::shared_ptr<Stall> s, asio::ip::udp::endpoint to) -> Task<std::monostate> {
      co_await stalling_relay(s, to);
      co_return std::monostate{};
    }(st, v4_socket_addr(server_)));
    EndpointAddr via{server_.id(), {IpAddr{fmt::format("{}:{}", ip, st->sock.local_endpoint().port())}}};
    dials_.spawn([](std::size_t i, Endpoint e, EndpointAddr a) -> Task<std::pair<std::size_t, std::string>> {
      auto conn = co_await e.connect(a, "test/a");
      co_return std::pair{i, conn ? std::string("connected") : conn.error().text};
    }(stalls_.size(), dialler_, via));
    stalls_.push_back(st);
    co_return co_await with_timeout(5s, [](std::shared_ptr<Stall> s) -> Task<void> {
      while (s->held.empty()) co_await s->changed.wait();
    }(st));
  }

  // Lets every client go on; how each dial ended, in the order opened:
  // "connected" or its error.
  Task<std::vector<std::string>> release_all() {
    for (auto& st : stalls_) st->release();
    std::vector<std::string> ends(stalls_.size(), "not ended");
    while (auto end = co_await dials_.next()) {
      if (*end) ends[(*end)->first] = (*end)->second;
    }
    co_return ends;
  }

 private:
  asio::any_io_executor ex_;
  Endpoint dialler_, server_;
  std::vector<std::shared_ptr<Stall>> stalls_;
  TaskSet<std::monostate> relays_;
  TaskSet<std::pair<std::size_t, std::string>> dials_;
};

// Stalled handshakes, on both ends, outlast a test even under sanitizers.
constexpr auto kStallTimeout = 20s;

// With every slot held by handshakes that stalled, a new one that answered
// a Retry still gets in: the oldest in progress is refused and forgotten,
// of the newcomer's IP when that IP is at its bound, else of the IP that
// holds the most. Every other stalled handshake completes once its client
// goes on.
TEST_F(QuicTest, AValidatedHandshakeTakesTheSlotOfTheOldestInProgress) {
  struct Row {
    const char* name;
    std::size_t retry_threshold;
    std::vector<std::string> stalls;  // the IP of each, oldest first
    std::size_t given_up;             // which of them the newcomer replaces
  };
  const std::vector<std::string> ip_at_bound(MAX_HANDSHAKES_PER_IP, "127.0.0.1");
  // The oldest of all on an IP of its own, then IPs at their bound.
  std::vector<std::string> endpoint_at_bound{other_ip(0)};
  for (std::size_t i = 1; endpoint_at_bound.size() < MAX_HANDSHAKES_IN_PROGRESS; ++i) {
    for (std::size_t n = 0; n < MAX_HANDSHAKES_PER_IP && endpoint_at_bound.size() < MAX_HANDSHAKES_IN_PROGRESS;
         ++n) {
      endpoint_at_bound.push_back(other_ip(i));
    }
  }
  const Row rows[] = {
      {"its IP at its bound, each stalled after a Retry", 0, ip_at_bound, 0},
      {"its IP at its bound, none validated", RETRY_THRESHOLD_HANDSHAKES, ip_at_bound, 0},
      {"the endpoint at its bound, each stalled after a Retry", 0, endpoint_at_bound, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = bind({"test/a"}, [&](EndpointConfig& c) {
      c.handshake_timeout = kStallTimeout;
      c.retry_threshold = row.retry_threshold;
    });
    auto dialler = bind({}, [](EndpointConfig& c) { c.handshake_timeout = kStallTimeout; });
    auto client = bind({});  // on 127.0.0.1
    run([&]() -> Task<void> {
      Stalls stalls(co_await asio::this_coro::executor, dialler, server);
      for (const auto& ip : row.stalls) CO_ASSERT(co_await stalls.open(ip));
      auto conn = co_await client.connect(server.addr(), "test/a");
      CO_ASSERT_OK(conn);
      auto in = co_await server.accept("test/a");
      CO_ASSERT_OK(in);
      EXPECT_EQ(in->remote_id(), client.id());
      auto ends = co_await stalls.release_all();
      for (std::size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ends[i], i == row.given_up ? "peer closed with transport error 0x2: too many handshakes in progress"
                                             : "connected");
      }
    });
  }
}

// `initial`, which carries no token, with a token of the Retry kind that
// no endpoint issued.
Bytes with_forged_token(const Bytes& initial) {
  std::size_t at = 5;
  at += 1 + initial[at];  // destination id
  at += 1 + initial[at];  // source id
  Bytes token(48, 0x5a);
  token[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  Bytes out(initial.begin(), initial.begin() + static_cast<std::ptrdiff_t>(at));
  out.push_back(static_cast<std::uint8_t>(token.size()));  // a one-byte length
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), initial.begin() + static_cast<std::ptrdiff_t>(at + 1), initial.end());
  return out;
}

// Past a bound, an Initial without a valid token takes no one's slot: it
// gets a Retry (below the Retry threshold too, once its IP is at its
// bound), a forged token gets a refusal, and every stalled handshake
// completes once its client goes on.
TEST_F(QuicTest, InitialsWithoutAValidTokenNeverTakeASlot) {
  auto slow = [](EndpointConfig& c) { c.handshake_timeout = kStallTimeout; };
  auto server = bind({"test/a"}, slow);  // the stalled ones are below the Retry threshold
  auto dialler = bind({}, slow);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t kOver = 3 * MAX_HANDSHAKES_PER_IP;
    auto initials = co_await capture_initials(dialler, kOver + 1);
    Stalls stalls(ex, dialler, server);
    for (std::size_t i = 0; i < MAX_HANDSHAKES_PER_IP; ++i) CO_ASSERT(co_await stalls.open("127.0.0.1"));

    auto over = socket_at(ex, "127.0.0.1");
    for (std::size_t i = 0; i < kOver; ++i) over->send_to(asio::buffer(initials[i]), v4_socket_addr(server));
    auto kinds = co_await answer_kinds(*over, kOver);
    EXPECT_EQ(kinds, (Kinds{{LongPacket::Retry, kOver}}));

    auto forged = socket_at(ex, "127.0.0.1");
    forged->send_to(asio::buffer(with_forged_token(initials[kOver])), v4_socket_addr(server));
    Bytes reply(65536);
    asio::ip::udp::endpoint from;
    auto got = co_await with_timeout(5s, forged->async_receive_from(asio::buffer(reply), from, asio::use_awaitable));
    CO_ASSERT(got.has_value());
    auto p = long_packet(std::span(reply.data(), *got));
    CO_ASSERT(p.has_value());
    EXPECT_EQ(p->type, LongPacket::Initial);
    EXPECT_LT(*got, 1200u);  // a bare close, never a server's first flight

    auto ends = co_await stalls.release_all();
    EXPECT_EQ(ends, std::vector<std::string>(MAX_HANDSHAKES_PER_IP, "connected"));
  });
}

}  // namespace
}  // namespace qel::quic
