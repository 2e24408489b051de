// Brokers bound with network hosts, end to end over loopback: two brokers
// dial each other and carry streams both ways with presence on both sides;
// journaled requests run at most once across a restart; the operation bound
// fails one request while the broker serves others; a client that stops
// reading holds up nobody else.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/nethost.h"
#include "daemon/nethost_state.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/net_harness.h"

namespace qel {
namespace {

using testing::b64;
using testing::BrokerTest;
using testing::close_conns;
using testing::eventually;
using testing::make_host;
using testing::RawClient;
using testing::start_broker;
using testing::unb64;

class NetBrokerTest : public BrokerTest {
 protected:
  std::string name(const std::string& suffix) const { return name_ + suffix; }
  std::filesystem::path journal(const std::string& file) const { return root_ / "home" / file; }
};

std::uint64_t u64(const Envelope& env, const char* key) { return env.payload.value(key, std::uint64_t{0}); }

// Lists streams through the broker until `pick` finds one; returns its id.
std::optional<std::uint64_t> wait_stream(RawClient& c, const std::function<bool(const Json&)>& pick) {
  std::optional<std::uint64_t> found;
  eventually([&] {
    c.send("net-streams");
    auto reply = c.expect("net-streams-reply");
    for (const auto& s : reply.payload["streams"]) {
      if (pick(s)) found = s["stream_id"].get<std::uint64_t>();
    }
    return found.has_value();
  });
  return found;
}

// Data of one stream until its end: (bytes, chunk count, next_seq of the end).
struct Received {
  std::string bytes;
  std::uint64_t chunks = 0;
  std::uint64_t eof_next_seq = 0;
};
Received read_to_eof(RawClient& c, std::uint64_t stream_id) {
  Received r;
  for (;;) {
    auto env = c.next_other();
    if (env.kind == "net-stream-eof") {
      EXPECT_EQ(u64(env, "stream_id"), stream_id);
      r.eof_next_seq = u64(env, "next_seq");
      return r;
    }
    if (env.kind != "net-stream-data") {
      ADD_FAILURE() << "unexpected " << env.kind << " " << env.payload.dump();
      return r;
    }
    EXPECT_EQ(u64(env, "stream_id"), stream_id);
    EXPECT_EQ(u64(env, "seq"), r.chunks);
    ++r.chunks;
    r.bytes += unb64(env.payload["data_b64"].get<std::string>());
  }
}

TEST_F(NetBrokerTest, TwoBrokersDialCarryStreamsBothWaysAndSeePresence) {
  auto ha = make_host();
  auto hb = make_host();
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE(start_broker(name("a"), journal("a.log"), ha));
  ASSERT_TRUE(start_broker(name("b"), journal("b.log"), hb));
  auto ca = RawClient::connect(name("a"));
  auto cb = RawClient::connect(name("b"));
  auto pa = RawClient::connect(name("a"));
  auto pb = RawClient::connect(name("b"));
  pa.send("net-presence-subscribe", Json{{"from_seq", 0}});
  pb.send("net-presence-subscribe", Json{{"from_seq", 0}});

  ca.send("net-status");
  auto status = ca.expect("net-status-reply");
  EXPECT_EQ(status.payload["enabled"], true);
  EXPECT_EQ(status.payload["node_id_hex"], ha->endpoint_id_hex());
  EXPECT_EQ(status.payload["addr"]["id"], ha->endpoint_id_hex());

  ca.send("net-dial", Json{{"addr", hb->endpoint_addr()}});
  auto dialed = ca.expect("net-dialed");
  const std::uint64_t a_conn = u64(dialed, "conn_id");
  EXPECT_EQ(dialed.payload["remote_id_hex"], hb->endpoint_id_hex());
  EXPECT_EQ(dialed.payload["applied_now"], true);
  EXPECT_FALSE(dialed.payload.contains("op_id"));
  ASSERT_TRUE(dialed.payload["remote_addr"]["addrs"][0].contains("Ip")) << dialed.payload.dump();

  auto a_up = pa.expect("net-presence-event");
  EXPECT_EQ(a_up.payload["kind"], "connected");
  EXPECT_EQ(u64(a_up, "conn_id"), a_conn);
  EXPECT_EQ(a_up.payload["remote_id_hex"], hb->endpoint_id_hex());
  auto b_up = pb.expect("net-presence-event");
  EXPECT_EQ(b_up.payload["kind"], "connected");
  EXPECT_EQ(b_up.payload["remote_id_hex"], ha->endpoint_id_hex());
  const std::uint64_t b_conn = u64(b_up, "conn_id");

  // A to B: B learns of the stream at its first byte.
  ca.send("net-stream-open", Json{{"conn_id", a_conn}});
  auto opened = ca.expect("net-stream-opened");
  EXPECT_EQ(u64(opened, "conn_id"), a_conn);
  EXPECT_EQ(opened.payload["applied_now"], true);
  const std::uint64_t a_out = u64(opened, "stream_id");
  ca.send("net-stream-send", Json{{"stream_id", a_out}, {"data_b64", b64("hello ")}});
  auto b_in = wait_stream(cb, [](const Json& s) { return s["initiated_locally"] == false; });
  ASSERT_TRUE(b_in);
  cb.send("net-stream-subscribe", Json{{"stream_id", *b_in}, {"from_seq", 0}});
  ca.send("net-stream-send", Json{{"stream_id", a_out}, {"data_b64", b64("world")}, {"finish", true}});
  auto got = read_to_eof(cb, *b_in);
  EXPECT_EQ(got.bytes, "hello world");
  EXPECT_EQ(got.eof_next_seq, got.chunks);

  // B to A on the connection it adopted.
  cb.send("net-stream-open", Json{{"conn_id", b_conn}, {"op_id", 5}});
  auto b_opened = cb.expect("net-stream-opened");
  EXPECT_EQ(b_opened.payload["op_id"], 5);
  const std::uint64_t b_out = u64(b_opened, "stream_id");
  cb.send("net-stream-send", Json{{"stream_id", b_out}, {"data_b64", b64("pong")}, {"finish", true}, {"op_id", 6}});
  EXPECT_EQ(cb.expect("net-sent").payload.dump(),
            Json({{"stream_id", b_out}, {"op_id", 6}, {"applied_now", true}}).dump());
  auto a_in = wait_stream(ca, [](const Json& s) { return s["initiated_locally"] == false; });
  ASSERT_TRUE(a_in);
  ca.send("net-stream-subscribe", Json{{"stream_id", *a_in}, {"from_seq", 0}});
  auto pong = read_to_eof(ca, *a_in);
  EXPECT_EQ(pong.bytes, "pong");

  // Finished streams stay listed.
  ca.send("net-streams");
  auto listed = ca.expect("net-streams-reply");
  ASSERT_EQ(listed.payload["streams"].size(), 2u);
  for (const auto& s : listed.payload["streams"]) {
    EXPECT_EQ(s["conn_id"], a_conn);
    if (s["stream_id"] == *a_in) {
      EXPECT_EQ(s["finished"], true);
    }
  }

  // B goes away: both sides record "disconnected" with the ids of "connected".
  close_conns(*hb);
  auto a_down = pa.expect("net-presence-event");
  EXPECT_EQ(a_down.payload["kind"], "disconnected");
  EXPECT_EQ(u64(a_down, "conn_id"), a_conn);
  EXPECT_EQ(a_down.payload["remote_id_hex"], hb->endpoint_id_hex());
  EXPECT_EQ(u64(a_down, "seq"), u64(a_up, "seq") + 1);
  auto b_down = pb.expect("net-presence-event");
  EXPECT_EQ(b_down.payload["kind"], "disconnected");
  EXPECT_EQ(u64(b_down, "conn_id"), b_conn);
  ca.send("net-stream-open", Json{{"conn_id", a_conn}});
  EXPECT_EQ(ca.expect("error").payload["message"], fmt::format("no such conn {}", a_conn));
}

// Waits until the listed stream has received `n` chunks.
bool wait_chunks(const std::shared_ptr<NetHost>& host, std::uint64_t stream_id, std::uint64_t n) {
  return eventually([&] {
    for (const auto& s : host->stream_infos())
      if (s.stream_id == stream_id) return s.next_seq >= n;
    return false;
  });
}

// Reads the next frame, which must be the stream's chunk `seq` holding "c{seq}".
void expect_chunk(RawClient& c, std::uint64_t stream_id, std::uint64_t seq) {
  auto env = c.next_other();
  ASSERT_EQ(env.kind, "net-stream-data") << env.payload.dump();
  EXPECT_EQ(u64(env, "stream_id"), stream_id);
  EXPECT_EQ(u64(env, "seq"), seq);
  EXPECT_EQ(unb64(env.payload["data_b64"].get<std::string>()), fmt::format("c{}", seq));
}

// Subscribes and waits until the broker has handled it (a subscription has
// no reply of its own; requests of one connection are handled in order).
void subscribe(RawClient& c, std::uint64_t stream_id, std::uint64_t from_seq) {
  c.send("net-stream-subscribe", Json{{"stream_id", stream_id}, {"from_seq", from_seq}});
  c.send("net-status");
  c.expect("net-status-reply");
}

// True when nothing is waiting to be read on the client's connection.
bool nothing_pending(const RawClient& c) {
  char probe;
  return c.others.empty() && ::recv(c.stream().fd(), &probe, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
}

TEST_F(NetBrokerTest, ReplayFromASeqOverHostsWithSmallBacklogsAndASubscriberReplacingAnother) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::uint64_t> late_replay;    // a subscription from 0 after c0..c4
    std::vector<std::uint64_t> from_5_replay;  // one from seq 5 after c0..c6 and the end
  };
  const Case cases[] = {
      {"backlog 0", 0, {}, {}},
      {"backlog 2", 2, {3, 4}, {5, 6}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string tag = std::to_string(tc.cap);
    auto ha = make_host();
    auto hb = make_host({.backlog_cap = tc.cap});
    ASSERT_TRUE(ha && hb);
    ASSERT_TRUE(start_broker(name("a" + tag), journal("a" + tag + ".log"), ha));
    ASSERT_TRUE(start_broker(name("b" + tag), journal("b" + tag + ".log"), hb));
    auto ca = RawClient::connect(name("a" + tag));
    ca.send("net-dial", Json{{"addr", hb->endpoint_addr()}});
    const std::uint64_t conn = u64(ca.expect("net-dialed"), "conn_id");
    ca.send("net-stream-open", Json{{"conn_id", conn}});
    const std::uint64_t out = u64(ca.expect("net-stream-opened"), "stream_id");
    auto send = [&](std::uint64_t seq, bool finish = false) {
      ca.send("net-stream-send", Json{{"stream_id", out},
                                      {"data_b64", b64(fmt::format("c{}", seq))},
                                      {"finish", finish},
                                      {"op_id", 100 + seq}});
      EXPECT_EQ(ca.expect("net-sent").payload["applied_now"], true);
    };

    // Chunk 0 arrives before anyone subscribes.
    send(0);
    auto cb = RawClient::connect(name("b" + tag));
    auto in = wait_stream(cb, [](const Json& s) { return s["initiated_locally"] == false; });
    ASSERT_TRUE(in);
    ASSERT_TRUE(wait_chunks(hb, *in, 1));

    // The first subscriber also holds presence: its lane outlives its stream
    // subscription, so the lane count tells when its clean-up has run.
    auto first = RawClient::connect(name("b" + tag));
    first.send("net-presence-subscribe", Json{{"from_seq", 0}});
    EXPECT_EQ(first.expect("net-presence-event").payload["kind"], "connected");
    subscribe(first, *in, 0);
    // One chunk at a time, each seen live before the next is sent: the
    // reader numbers exactly one chunk per send.
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
      send(seq);
      if (tc.cap > 0 && seq == 1) expect_chunk(first, *in, 0);  // the replay came first
      expect_chunk(first, *in, seq);
    }

    // A second subscriber replaces the first and replays what is kept.
    auto second = RawClient::connect(name("b" + tag));
    subscribe(second, *in, 0);
    for (auto seq : tc.late_replay) expect_chunk(second, *in, seq);
    send(5);
    expect_chunk(second, *in, 5);
    EXPECT_TRUE(nothing_pending(first));  // replaced: told nothing more
    // The first connection goes; its clean-up leaves the second in place.
    const auto lanes = hb->shared()->lanes;
    ASSERT_TRUE(eventually([&] { return lanes->live_lanes() == 2; }));
    first.close();
    ASSERT_TRUE(eventually([&] { return lanes->live_lanes() == 1; }));
    send(6, true);
    expect_chunk(second, *in, 6);
    auto eof = second.next_other();
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload.dump(), Json({{"stream_id", *in}, {"next_seq", 7}}).dump());

    // Replay from a seq on the finished stream: what is kept from there, then the end.
    auto third = RawClient::connect(name("b" + tag));
    subscribe(third, *in, 5);
    for (auto seq : tc.from_5_replay) expect_chunk(third, *in, seq);
    EXPECT_EQ(third.next_other().payload.dump(), eof.payload.dump());
  }
}

TEST_F(NetBrokerTest, JournaledRequestsRunAtMostOnceAcrossARestart) {
  auto hb = make_host();
  auto ha = make_host();
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE(start_broker(name("a"), journal("j.log"), ha));
  auto c = RawClient::connect(name("a"));
  const Json dial11{{"addr", hb->endpoint_addr()}, {"op_id", 11}};

  c.send("net-dial", dial11);
  auto first = c.expect("net-dialed");
  EXPECT_EQ(first.payload["applied_now"], true);
  EXPECT_EQ(first.payload["op_id"], 11);
  c.send("net-dial", dial11);
  auto second = c.expect("net-dialed");
  EXPECT_EQ(second.payload["applied_now"], false);
  EXPECT_EQ(second.payload["conn_id"], first.payload["conn_id"]);
  // The repeat made no connection: the next fresh dial is the peer's second.
  c.send("net-dial", Json{{"addr", hb->endpoint_addr()}, {"op_id", 12}});
  EXPECT_EQ(c.expect("net-dialed").payload["applied_now"], true);
  EXPECT_TRUE(eventually([&] { return hb->conn_count() == 2; }));
  {
    std::lock_guard lock(hb->shared()->presence_mu);
    EXPECT_EQ(hb->shared()->presence.ring.size(), 2u);
  }

  // One key space for the three kinds.
  c.send("net-stream-send", Json{{"stream_id", 999}, {"data_b64", b64("x")}, {"op_id", 11}});
  EXPECT_EQ(c.expect("net-sent").payload.dump(), R"({"stream_id":999,"op_id":11,"applied_now":false})");
  c.send("net-stream-open", Json{{"conn_id", u64(first, "conn_id")}, {"op_id", 11}});
  EXPECT_EQ(c.expect("error").payload["message"],
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
            "fresh op_id");

  // A failed journaled dial leaves its key open: the same op_id dials again.
  Json wrong_id = hb->endpoint_addr();
  wrong_id["id"] = make_host({.accept = false})->endpoint_id_hex();
  c.send("net-dial", Json{{"addr", wrong_id}, {"op_id", 20}});
  auto failed = c.expect("error").payload["message"].get<std::string>();
  EXPECT_TRUE(failed.starts_with("net-dial failed: connect failed: ")) << failed;
  c.send("net-dial", Json{{"addr", hb->endpoint_addr()}, {"op_id", 20}});
  EXPECT_EQ(c.expect("net-dialed").payload["applied_now"], true);

  // The same journal under a restarted broker with a fresh host.
  ASSERT_TRUE(start_broker(name("r"), journal("j.log"), make_host()));
  auto r = RawClient::connect(name("r"));
  r.send("net-dial", dial11);
  EXPECT_EQ(r.expect("error").payload["message"],
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
  EXPECT_EQ(hb->conn_count(), 3u);

  // Once the recorded connection has closed, the first broker says so.
  close_conns(*hb);
  EXPECT_TRUE(eventually([&] { return ha->conn_count() == 0; }));
  c.send("net-dial", dial11);
  EXPECT_EQ(c.expect("error").payload["message"], "dialed connection missing from the conn table");
}

TEST_F(NetBrokerTest, TheBoundFailsADialToASilentPeerWhileOthersAreServed) {
  auto host = make_host({.op_bound = std::chrono::milliseconds(2500), .accept = false});
  ASSERT_TRUE(host);
  ASSERT_TRUE(start_broker(name("a"), journal("a.log"), host));
  testing::MuteUdp mute;
  auto stuck = RawClient::connect(name("a"));
  auto other = RawClient::connect(name("a"));
  const Json silent{{"id", make_host({.accept = false})->endpoint_id_hex()}, {"addrs", Json::array({Json{{"Ip", mute.addr()}}})}};
  const auto start = std::chrono::steady_clock::now();
  stuck.send("net-dial", Json{{"addr", silent}});

  // Meanwhile another connection is served, the loopback dial included.
  other.send("net-status");
  EXPECT_EQ(other.expect("net-status-reply").payload["conn_count"], 0);
  other.send("net-dial-loopback");
  auto loop = other.expect("net-dialed");
  EXPECT_EQ(loop.payload["remote_id_hex"], host->endpoint_id_hex());
  EXPECT_TRUE(loop.payload["remote_addr"].is_null());
  char probe;
  EXPECT_LT(::recv(stuck.stream().fd(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), 0);  // still waiting

  auto err = stuck.expect("error");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
  EXPECT_EQ(err.payload["message"],
            "broker QUIC op exceeded the 2.5s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary per-peer "
            "error");
}

TEST_F(NetBrokerTest, AClientThatStopsReadingHoldsUpNobodyElse) {
  auto host = make_host({.accept = false});
  auto peer = make_host();
  ASSERT_TRUE(host && peer);
  ASSERT_TRUE(start_broker(name("a"), journal("a.log"), host));
  auto c = RawClient::connect(name("a"));
  c.send("net-dial-loopback");
  const std::uint64_t loop = u64(c.expect("net-dialed"), "conn_id");
  c.send("net-stream-open", Json{{"conn_id", loop}});
  const std::uint64_t s1 = u64(c.expect("net-stream-opened"), "stream_id");
  c.send("net-stream-open", Json{{"conn_id", loop}});
  const std::uint64_t s2 = u64(c.expect("net-stream-opened"), "stream_id");
  c.send("net-streams");
  EXPECT_EQ(c.expect("net-streams-reply").payload["streams"].size(), 4u);

  auto stuck = RawClient::connect(name("a"));  // never reads again
  stuck.send("net-stream-subscribe", Json{{"stream_id", s1 - 1}, {"from_seq", 0}});
  auto live = RawClient::connect(name("a"));
  live.send("net-stream-subscribe", Json{{"stream_id", s2 - 1}, {"from_seq", 0}});
  auto presence = RawClient::connect(name("a"));
  presence.send("net-presence-subscribe", Json{{"from_seq", 0}});

  // Far more than the stuck client's socket holds.
  const std::string block(64 * 1024, 'z');
  for (int i = 0; i < 128; ++i) c.send("net-stream-send", Json{{"stream_id", s1}, {"data_b64", b64(block)}});
  c.send("net-stream-send", Json{{"stream_id", s1}, {"data_b64", b64("end")}, {"op_id", 1}});
  EXPECT_EQ(c.expect("net-sent").payload["applied_now"], true);

  c.send("net-stream-send", Json{{"stream_id", s2}, {"data_b64", b64("live")}, {"finish", true}});
  auto got = read_to_eof(live, s2 - 1);
  EXPECT_EQ(got.bytes, "live");

  auto third = RawClient::connect(name("a"));
  third.send("net-dial", Json{{"addr", peer->endpoint_addr()}});
  auto dialed = third.expect("net-dialed");
  EXPECT_EQ(dialed.payload["remote_id_hex"], peer->endpoint_id_hex());
  auto up = presence.expect("net-presence-event");
  EXPECT_EQ(up.payload["conn_id"], dialed.payload["conn_id"]);
}

// A client looping over stream opens meets the loopback bound: with every
// pair watched, the open past it is answered with the reason and changes
// nothing.
TEST_F(NetBrokerTest, AStreamOpenPastTheConnectionsBoundIsAnsweredAndChangesNothing) {
  auto host = make_host({.accept = false, .limits = {.max_loopback_streams = 4}});
  ASSERT_TRUE(host);
  ASSERT_TRUE(start_broker(name("cap"), journal("cap.log"), host));
  auto c = RawClient::connect(name("cap"));
  c.send("net-dial-loopback");
  const std::uint64_t conn = u64(c.expect("net-dialed"), "conn_id");
  for (int i = 0; i < 2; ++i) {
    c.send("net-stream-open", Json{{"conn_id", conn}});
    const std::uint64_t local = u64(c.expect("net-stream-opened"), "stream_id");
    c.send("net-stream-subscribe", Json{{"stream_id", local}, {"from_seq", 0}});
  }
  const std::string refused = fmt::format("too many streams open on conn {} (at most 4 at once)", conn);
  c.send("net-stream-open", Json{{"conn_id", conn}});
  EXPECT_EQ(c.expect("error").payload["message"], refused);
  c.send("net-stream-open", Json{{"conn_id", conn}, {"op_id", 7}});
  EXPECT_EQ(c.expect("error").payload["message"], "net-stream-open failed: " + refused);
  c.send("net-streams");
  EXPECT_EQ(c.expect("net-streams-reply").payload["streams"].size(), 4u);
  EXPECT_FALSE(host->applied_stream_open(7).has_value());
}

// Clients that open a loopback pair, send a line and go without finishing
// it (a crash does the same) do not keep its places: at the bound a new
// client's open finishes the oldest such pair, whose ends keep what they
// received for replay.
TEST_F(NetBrokerTest, PairsLeftByClientsThatWentAreFinishedToMakeRoom) {
  auto host = make_host({.accept = false, .limits = {.max_loopback_streams = 4}});
  ASSERT_TRUE(host);
  ASSERT_TRUE(start_broker(name("left"), journal("left.log"), host));
  std::vector<std::uint64_t> locals;
  std::uint64_t conn = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto c = RawClient::connect(name("left"));
    c.send("net-dial-loopback");
    conn = u64(c.expect("net-dialed"), "conn_id");
    c.send("net-stream-open", Json{{"conn_id", conn}});
    locals.push_back(u64(c.expect("net-stream-opened"), "stream_id"));
    c.send("net-stream-send", Json{{"stream_id", locals.back()}, {"data_b64", "aGkK"}, {"op_id", 100 + i}});
    c.expect("net-sent");
  }
  auto c = RawClient::connect(name("left"));
  c.send("net-stream-subscribe", Json{{"stream_id", locals[0] - 1}, {"from_seq", 0}});
  auto data = c.expect("net-stream-data");
  EXPECT_EQ(data.payload["data_b64"], "aGkK");
  auto eof = c.expect("net-stream-eof");
  EXPECT_EQ(eof.payload["next_seq"], 1u);
}

}  // namespace
}  // namespace qel
