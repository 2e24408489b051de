// The network host on its own: the bound text and its duration form, the
// backlog and presence histories with their one subscriber, the loopback
// connection and its stream pairs, and the operation bound against a peer
// that never answers.
#include "daemon/nethost.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/codec.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/fake_threads.h"
#include "daemon/testing/net_harness.h"
#include "platform/stream.h"

namespace qel {
namespace {

using testing::close_conns;
using testing::eventually;
using testing::make_host;
using testing::HostOptions;
using testing::unb64;

TEST(NetHostBound, DurationForm) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  const Case cases[] = {{0, "0ns"},        {1, "1ms"},       {250, "250ms"},   {999, "999ms"},
                        {1000, "1s"},      {1500, "1.5s"},   {2250, "2.25s"},  {2500, "2.5s"},
                        {1001, "1.001s"},  {30000, "30s"},   {61010, "61.01s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(nethost::format_duration(std::chrono::milliseconds(c.ms)), c.want);
  }
  EXPECT_EQ(nethost::bound_text(std::chrono::milliseconds(2500)),
            "broker QUIC op exceeded the 2.5s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary "
            "per-peer error");
}

// A client connection whose frames the test reads from the other end.
struct FakeClient {
  FakeClient() {
    auto pair = platform::stream_pair();
    EXPECT_TRUE(pair.has_value());
    writer = std::make_shared<ConnWriter>(std::move(pair->first));
    reader = std::move(pair->second);
  }
  Envelope next() {
    auto env = codec::read_frame(reader);
    EXPECT_TRUE(env.has_value());
    return env ? *env : Envelope::make("<closed>");
  }
  ConnWriterPtr writer;
  platform::Stream reader;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(NetHostState, BacklogCapacityDecidesWhatAReplayHolds) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  struct Case {
    const char* name;
    std::size_t cap;
    std::uint64_t from;
    std::vector<std::uint64_t> replayed;
  };
  const Case cases[] = {
      {"cap 2 from 0", 2, 0, {3, 4}},
      {"cap 0 from 0", 0, 0, {}},
      {"cap 8 from 2", 8, 2, {2, 3, 4}},
      {"from beyond next_seq", 8, 9, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamState st(7, tc.cap);
    for (int i = 0; i < 5; ++i) st.push(bytes_of(std::to_string(i)));
    st.finish();
    FakeClient c;
    (void)st.subscribe(lanes->acquire(c.writer), tc.from);
    for (auto want : tc.replayed) {
      auto env = c.next();
      EXPECT_EQ(env.kind, "net-stream-data");
      EXPECT_EQ(env.payload["seq"], want);
      EXPECT_EQ(unb64(env.payload["data_b64"].get<std::string>()), std::to_string(want));
    }
    auto eof = c.next();
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload.dump(), R"({"stream_id":7,"next_seq":5})");
    // Later chunks come live whatever from_seq was.
    st.push(bytes_of("x"));
    auto live = c.next();
    EXPECT_EQ(live.payload["seq"], 5u);
  }
}

TEST(NetHostState, AStreamEndingWithoutDataSaysNextSeqZero) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  StreamState st(3, 4);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  st.finish();
  EXPECT_EQ(c.next().payload.dump(), R"({"stream_id":3,"next_seq":0})");
}

TEST(NetHostState, ASecondSubscriberReplacesTheFirstAndTheFirstsUnsubscribeLeavesIt) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  StreamState st(1, 4);
  FakeClient first, second;
  (void)st.subscribe(lanes->acquire(first.writer), 0);
  st.push(bytes_of("a"));
  EXPECT_EQ(first.next().payload["seq"], 0u);
  auto old = st.subscribe(lanes->acquire(second.writer), 0);
  EXPECT_TRUE(old.has_value());
  EXPECT_EQ(second.next().payload["seq"], 0u);  // the replay
  EXPECT_FALSE(st.unsubscribe(first.writer).has_value());
  st.push(bytes_of("b"));
  EXPECT_EQ(second.next().payload["seq"], 1u);
  EXPECT_TRUE(st.unsubscribe(second.writer).has_value());
  EXPECT_FALSE(st.subscriber.has_value());
}

TEST(NetHostState, PresenceReplaysFromTheOldestKeptEvent) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  PresenceState p;
  p.cap = 2;
  p.next_seq = 100;
  p.record("connected", 1, "aa");
  p.record("connected", 2, "bb");
  p.record("disconnected", 1, "aa");
  FakeClient c;
  (void)p.subscribe(lanes->acquire(c.writer), 0);
  EXPECT_EQ(c.next().payload.dump(), R"({"seq":101,"kind":"connected","conn_id":2,"remote_id_hex":"bb"})");
  EXPECT_EQ(c.next().payload.dump(), R"({"seq":102,"kind":"disconnected","conn_id":1,"remote_id_hex":"aa"})");
  p.record("disconnected", 2, "bb");
  EXPECT_EQ(c.next().payload["seq"], 103u);
}

TEST(NetHostState, ALaneEndsWhenItsLastSubscriptionGoes) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  FakeClient c;
  {
    auto a = lanes->acquire(c.writer);
    auto b = lanes->acquire(c.writer);
    EXPECT_EQ(lanes->live_lanes(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return lanes->live_lanes() == 0; }));
}

TEST(NetHostState, ALaneWithoutAThreadEndsItsConnectionNotTheProcess) {
  testing::SwitchableThreads threads;
  threads.failing = true;
  auto lanes = std::make_shared<nethost::PushLanes>(kPushLaneBytes, threads);
  StreamState st(2, 0);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  st.push(bytes_of("x"));  // dropped: nothing can write it
  EXPECT_EQ(lanes->live_lanes(), 0u);
  EXPECT_FALSE(codec::read_frame(c.reader).has_value());  // the connection ended
  // Threads again: the next subscription gets a lane of its own.
  threads.failing = false;
  FakeClient d;
  (void)st.subscribe(lanes->acquire(d.writer), 0);
  EXPECT_EQ(lanes->live_lanes(), 1u);
}

TEST(NetHostState, ALaneTooFarBehindEndsItsConnectionWithoutAGap) {
  auto lanes = std::make_shared<nethost::PushLanes>(256 * 1024);
  StreamState st(2, 0);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  const std::vector<std::uint8_t> chunk(16 * 1024, 'q');
  // The lane delivers while the client keeps up.
  st.push(chunk);
  auto first = codec::read_frame(c.reader);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->payload["seq"], 0u);
  // Nobody reads while far more than the socket and the lane hold is pushed.
  for (int i = 1; i < 256; ++i) st.push(chunk);
  // What arrives is a gap-free prefix, then the end of the connection.
  std::uint64_t want = 1;
  for (;;) {
    auto env = codec::read_frame(c.reader);
    if (!env) break;
    ASSERT_EQ(env->payload["seq"], want);
    ++want;
  }
  EXPECT_GT(want, 0u);
  EXPECT_LT(want, 256u);
}

TEST(NetHostState, ByteBoundsDropTheOldestChunksAtTheirEdge) {
  // Five chunks of 10 bytes; a subscription from 0 (a dropped seq when any
  // went) replays from the oldest kept chunk, as with the chunk bound.
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::uint64_t> replayed;
  };
  const Case cases[] = {
      {"cap - 1 (29 bytes)", 29, {3, 4}},
      {"cap (30 bytes)", 30, {2, 3, 4}},
      {"cap + 1 (31 bytes)", 31, {2, 3, 4}},
      {"smaller than a chunk", 9, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    {
      StreamState st(7, BacklogBounds{256, tc.bytes, SIZE_MAX, held});
      for (int i = 0; i < 5; ++i) st.push(std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(i)));
      EXPECT_EQ(st.backlog_bytes, tc.replayed.size() * 10);
      EXPECT_EQ(held->load(), st.backlog_bytes);
      st.finish();
      FakeClient c;
      auto lanes = std::make_shared<nethost::PushLanes>();
      (void)st.subscribe(lanes->acquire(c.writer), 0);
      for (std::uint64_t want : tc.replayed) {
        auto env = c.next();
        EXPECT_EQ(env.kind, "net-stream-data");
        EXPECT_EQ(env.payload["seq"], want);
      }
      auto eof = c.next();
      EXPECT_EQ(eof.kind, "net-stream-eof");
      EXPECT_EQ(eof.payload["next_seq"], 5u);
    }
    EXPECT_EQ(held->load(), 0u);  // a state gone gives its bytes back
  }
}

TEST(NetHostState, TheHostWideBudgetMakesAPushingStreamDropItsOwnOldest) {
  // Budget 30 bytes: a fills it; b's chunk then takes the host past it, so
  // b drops its own oldest (here its only) chunk; a keeps what it has.
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t a_kept, b_kept;
  };
  const Case cases[] = {
      {"cap - 1 (39 bytes)", 39, 3, 0},
      {"cap (40 bytes)", 40, 3, 1},
      {"cap + 1 (41 bytes)", 41, 3, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    StreamState a(1, BacklogBounds{256, SIZE_MAX, tc.budget, held});
    StreamState b(2, BacklogBounds{256, SIZE_MAX, tc.budget, held});
    for (int i = 0; i < 3; ++i) a.push(std::vector<std::uint8_t>(10, 1));
    b.push(std::vector<std::uint8_t>(10, 2));
    EXPECT_EQ(a.backlog.size(), tc.a_kept);
    EXPECT_EQ(b.backlog.size(), tc.b_kept);
    EXPECT_EQ(b.next_seq, 1u);
    EXPECT_EQ(held->load(), (tc.a_kept + tc.b_kept) * 10);
  }
}

// ---- A built host ---------------------------------------------------------

TEST(NetHostLoopback, OneConnectionTwoEndsPerStream) {
  auto host = make_host({.accept = false});
  ASSERT_TRUE(host);
  auto [a, a_hex] = host->dial_loopback();
  auto [b, b_hex] = host->dial_loopback();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a_hex, host->endpoint_id_hex());
  EXPECT_EQ(b_hex, a_hex);
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_TRUE(host->conn_remote_addr(a).is_null());

  auto local = host->open_stream(a);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  const std::uint64_t peer = *local - 1;
  auto infos = host->stream_infos();
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& i : infos) {
    EXPECT_EQ(i.conn_id, a);
    EXPECT_EQ(i.remote_id_hex, a_hex);
    EXPECT_EQ(i.initiated_locally, i.stream_id == *local);
  }
  EXPECT_TRUE(infos[0].stream_id == peer || infos[1].stream_id == peer);

  FakeClient c;
  ASSERT_TRUE(host->subscribe_stream(peer, c.writer, 0).has_value());
  ASSERT_TRUE(host->send(*local, bytes_of("abc"), false).has_value());
  auto first = c.next();
  EXPECT_EQ(first.kind, "net-stream-data");
  EXPECT_EQ(first.payload["stream_id"], peer);
  EXPECT_EQ(first.payload["seq"], 0u);
  EXPECT_EQ(unb64(first.payload["data_b64"].get<std::string>()), "abc");

  // 200 KiB through the 64 KiB pipe arrives whole and in order.
  std::vector<std::uint8_t> big(200 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(host->send(*local, big, true).has_value());
  std::string got;
  std::uint64_t chunks = 1;
  for (;;) {
    auto env = c.next();
    if (env.kind == "net-stream-eof") {
      EXPECT_EQ(env.payload["next_seq"], chunks);
      break;
    }
    ASSERT_EQ(env.kind, "net-stream-data");
    EXPECT_EQ(env.payload["seq"], chunks);
    ++chunks;
    got += unb64(env.payload["data_b64"].get<std::string>());
  }
  EXPECT_EQ(got, std::string(big.begin(), big.end()));
  for (const auto& i : host->stream_infos()) {
    if (i.stream_id == peer) {
      EXPECT_TRUE(i.finished);
      EXPECT_EQ(i.next_seq, chunks);
    }
  }
}

TEST(NetHostLoopback, UnknownIdsAreNotFound) {
  auto host = make_host({.accept = false});
  ASSERT_TRUE(host);
  auto open = host->open_stream(7);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), IoError(ErrorKind::NotFound, "no such conn 7"));
  auto sent = host->send(9, bytes_of("x"), false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), IoError(ErrorKind::NotFound, "no such stream 9"));
  FakeClient c;
  auto sub = host->subscribe_stream(9, c.writer, 0);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), IoError(ErrorKind::NotFound, "no such stream 9"));
  EXPECT_FALSE(host->applied_dial(1).has_value());
  host->unsubscribe_stream(9, c.writer);  // nothing happens
}

TEST(NetHostLoopback, EmptySendIsANoOpAndFinishTwiceOnQuicFails) {
  auto a = make_host();
  auto b = make_host();
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(quic::endpoint_addr_from_json(b->endpoint_addr()).value());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  EXPECT_TRUE(a->conn_subnets(dialed->first).value().empty());
  auto s = a->open_stream(dialed->first);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_TRUE(a->send(*s, {}, false).has_value());
  EXPECT_TRUE(a->send(*s, bytes_of("x"), true).has_value());
  auto again = a->send(*s, {}, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::Other);
}

// A peer's streams can still be arriving while a host closes; whatever lands
// after its tables were emptied must go with the runtime, not outlive it.
TEST(NetHostClose, StreamsArrivingWhileTheHostClosesGoWithIt) {
  for (int round = 0; round < 100; ++round) {
    auto a = make_host();
    auto b = make_host();
    ASSERT_TRUE(a && b);
    auto dialed = a->dial(quic::endpoint_addr_from_json(b->endpoint_addr()).value());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto s = a->open_stream(dialed->first);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    ASSERT_TRUE(a->send(*s, bytes_of("x"), true).has_value());
    b.reset();
  }
}

TEST(NetHostBound, ADialToASilentPeerFailsWithTheBoundText) {
  auto host = make_host({.op_bound = std::chrono::milliseconds(2500), .accept = false});
  ASSERT_TRUE(host);
  testing::MuteUdp mute;
  auto other = make_host({.accept = false});  // only its id is used
  ASSERT_TRUE(other);
  quic::EndpointAddr silent{other->endpoint().id(), {quic::IpAddr{mute.addr()}}};
  const auto start = std::chrono::steady_clock::now();
  auto r = host->dial(silent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IoError(ErrorKind::Other, nethost::bound_text(std::chrono::milliseconds(2500))));
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_EQ(host->conn_count(), 0u);
}

TEST(NetHostDial, APeerProvingNoCommonSubnetIsNotRegistered) {
  auto peer = make_host({.membership = testing::memberships(
                             {{"work", std::vector<std::uint8_t>(20, 2), std::nullopt, 1}})});
  ASSERT_TRUE(peer);
  NetHostConfig config(identity::generate_secret_key());
  config.membership = std::make_shared<const std::function<std::vector<SubnetMembership>()>>(
      [] { return std::vector<SubnetMembership>{{"home", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}}; });
  auto host = NetHost::build(std::move(config));
  ASSERT_TRUE(host.has_value()) << host.error().text;
  auto r = (*host)->dial(quic::endpoint_addr_from_json(peer->endpoint_addr()).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().text, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ((*host)->conn_count(), 0u);
  std::lock_guard lock((*host)->shared()->presence_mu);
  EXPECT_TRUE((*host)->shared()->presence.ring.empty());
}

// ---- Bounds of a built host -------------------------------------------------

std::optional<NetStreamInfo> info_of(const NetHost& host, std::uint64_t stream_id) {
  for (const auto& i : host.stream_infos())
    if (i.stream_id == stream_id) return i;
  return std::nullopt;
}

TEST(NetHostBounds, LoopbackOpensStopAtTheStreamBoundAndDonePairsGiveTheirPlacesBack) {
  // A loopback open takes two places. Past the bound it fails and changes
  // nothing: no stream is listed, no id is spent.
  struct Case {
    const char* name;
    std::size_t cap;
    int pairs;  // opens that fit
  };
  const Case cases[] = {{"cap 3", 3, 1}, {"cap 4", 4, 2}, {"cap 5", 5, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = make_host({.accept = false, .limits = {.max_streams_per_conn = tc.cap}});
    ASSERT_TRUE(host);
    auto [conn, hex] = host->dial_loopback();
    std::vector<std::uint64_t> locals;
    for (int i = 0; i < tc.pairs; ++i) {
      auto s = host->open_stream(conn);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      locals.push_back(*s);
    }
    auto refused = host->open_stream(conn);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), IoError(ErrorKind::Other, nethost::too_many_streams_text(conn, tc.cap)));
    EXPECT_EQ(host->stream_infos().size(), 2u * tc.pairs);

    // Both ends of the first pair finished: both are done and give their
    // places back; they stay listed and replay their chunk and end.
    const std::uint64_t local = locals.front(), peer = local - 1;
    ASSERT_TRUE(host->send(local, bytes_of("hi"), true).has_value());
    ASSERT_TRUE(host->send(peer, {}, true).has_value());
    auto next = std::optional<std::uint64_t>();
    ASSERT_TRUE(eventually([&] {
      auto s = host->open_stream(conn);
      if (s) next = *s;
      return s.has_value();
    }));
    EXPECT_EQ(*next, locals.back() + 2);  // the refused opens spent no ids
    FakeClient c;
    ASSERT_TRUE(host->subscribe_stream(peer, c.writer, 0).has_value());
    auto data = c.next();
    EXPECT_EQ(data.kind, "net-stream-data");
    EXPECT_EQ(unb64(data.payload["data_b64"].get<std::string>()), "hi");
    auto eof = c.next();
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload["next_seq"], 1u);
    EXPECT_TRUE(info_of(*host, local).value().finished);
    auto again = host->send(local, bytes_of("x"), false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), IoError(ErrorKind::Other, std::string(kStreamFinishedText)));
  }
}

TEST(NetHostBounds, APeersStreamPastTheBoundIsRefusedWithAnEnd) {
  const std::size_t cap = 3;
  auto a = make_host({.limits = {.max_streams_per_conn = cap}});
  auto b = make_host({.accept = false});
  ASSERT_TRUE(a && b);
  auto dialed = b->dial(quic::endpoint_addr_from_json(a->endpoint_addr()).value());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  std::vector<std::uint64_t> opened;
  for (std::size_t k = 1; k <= cap + 1; ++k) {
    SCOPED_TRACE(k);
    auto s = b->open_stream(dialed->first);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    opened.push_back(*s);
    ASSERT_TRUE(b->send(*s, bytes_of("x"), false).has_value());  // the peer learns of it
    const std::size_t want = std::min(k, cap);
    ASSERT_TRUE(eventually([&] {
      std::uint64_t chunks = 0;
      for (const auto& i : a->stream_infos()) chunks += i.next_seq;
      return a->stream_infos().size() == want && chunks == want;
    }));
  }
  // The refused stream ends at once for its opener, without a byte; the
  // others stay open.
  ASSERT_TRUE(eventually([&] { return info_of(*b, opened.back()).value().finished; }));
  EXPECT_EQ(info_of(*b, opened.back())->next_seq, 0u);
  EXPECT_FALSE(info_of(*b, opened.front())->finished);
  // The host's own open on that connection is refused too.
  const std::uint64_t conn = a->stream_infos().front().conn_id;
  auto own = a->open_stream(conn);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), IoError(ErrorKind::Other, nethost::too_many_streams_text(conn, cap)));
  EXPECT_EQ(a->stream_infos().size(), cap);
}

TEST(NetHostBounds, TheHostHoldsAtMostItsConnections) {
  const std::size_t cap = 2;
  auto a = make_host({.limits = {.max_conns = cap}});
  ASSERT_TRUE(a);
  (void)a->dial_loopback();  // not counted
  std::vector<std::shared_ptr<NetHost>> peers;
  for (std::size_t k = 1; k <= cap + 1; ++k) {
    SCOPED_TRACE(k);
    auto p = make_host({.accept = false});
    ASSERT_TRUE(p);
    peers.push_back(p);
    auto d = p->dial(quic::endpoint_addr_from_json(a->endpoint_addr()).value());
    if (k <= cap) {
      ASSERT_TRUE(d.has_value()) << d.error().text;
      ASSERT_TRUE(eventually([&] { return a->conn_count() == 1 + k; }));
    } else {
      // Refused and closed by the host: the dialer sees its connection go.
      ASSERT_TRUE(eventually([&] { return p->conn_count() == 0; }));
      EXPECT_EQ(a->conn_count(), 1 + cap);
    }
  }
  // Full, the host does not dial out either.
  auto out = a->dial(quic::endpoint_addr_from_json(peers.front()->endpoint_addr()).value());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), IoError(ErrorKind::Other, nethost::too_many_conns_text(cap)));
  // One going makes room again.
  close_conns(*peers.front());
  ASSERT_TRUE(eventually([&] { return a->conn_count() == cap; }));
  auto d = peers.back()->dial(quic::endpoint_addr_from_json(a->endpoint_addr()).value());
  ASSERT_TRUE(d.has_value()) << d.error().text;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1 + cap; }));
}

TEST(NetHostBounds, DoneStreamsOfAClosedConnectionAreKeptUpToTheBoundsWithoutIt) {
  // Streams of 10 bytes each; the newest stay listed and replayable while
  // both the count and the byte bound hold, and none holds the connection.
  struct Case {
    const char* name;
    std::size_t count, bytes;  // the bounds
    std::size_t streams, kept;
  };
  const Case cases[] = {
      {"count: cap - 1 streams", 2, SIZE_MAX, 1, 1},
      {"count: cap streams", 2, SIZE_MAX, 2, 2},
      {"count: cap + 1 streams", 2, SIZE_MAX, 3, 2},
      {"bytes: cap - 1 (19)", 1024, 19, 3, 1},
      {"bytes: cap (20)", 1024, 20, 3, 2},
      {"bytes: cap + 1 (21)", 1024, 21, 3, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = make_host({.limits = {.retained_streams = tc.count, .retained_bytes = tc.bytes}});
    auto b = make_host({.accept = false});
    ASSERT_TRUE(a && b);
    auto dialed = b->dial(quic::endpoint_addr_from_json(a->endpoint_addr()).value());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto payload = [](std::size_t i) { return fmt::format("stream {:3}", i); };  // 10 bytes
    for (std::size_t i = 0; i < tc.streams; ++i) {
      auto s = b->open_stream(dialed->first);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      ASSERT_TRUE(b->send(*s, bytes_of(payload(i)), true).has_value());
    }
    ASSERT_TRUE(eventually([&] {
      auto infos = a->stream_infos();
      return infos.size() == tc.streams &&
             std::all_of(infos.begin(), infos.end(), [](auto& i) { return i.finished && i.next_seq == 1; });
    }));
    std::vector<std::uint64_t> ids;
    for (const auto& i : a->stream_infos()) ids.push_back(i.stream_id);
    std::sort(ids.begin(), ids.end());
    close_conns(*b);
    ASSERT_TRUE(eventually([&] { return a->conn_count() == 0 && a->stream_infos().size() == tc.kept; }));
    for (std::size_t i = tc.streams - tc.kept; i < tc.streams; ++i) {
      auto info = info_of(*a, ids[i]);
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->finished);
      FakeClient c;
      ASSERT_TRUE(a->subscribe_stream(ids[i], c.writer, 0).has_value());
      auto data = c.next();
      EXPECT_EQ(unb64(data.payload["data_b64"].get<std::string>()), payload(i));
      EXPECT_EQ(c.next().kind, "net-stream-eof");
    }
    std::lock_guard lock(a->shared()->streams_mu);
    for (const auto& [id, e] : a->shared()->streams) EXPECT_EQ(e->send, nullptr) << id;
    EXPECT_TRUE(a->shared()->open_streams.empty());
    EXPECT_EQ(a->shared()->retired_bytes, tc.kept * 10);
  }
}

}  // namespace
}  // namespace qel
