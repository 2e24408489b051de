// Dials between two hosts on loopback with the seed proof. Invariant: a
// dialed connection is registered only with the subnets the peer proved with
// the current seed, and not at all when the proof gives none; the accepting
// host runs the acceptor side in the accept fixture.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "daemon/nethost.h"
#include "daemon/nethost_state.h"
#include "daemon/seedproofx.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/mesh_hooks.h"
#include "daemon/testing/net_harness.h"

namespace qel {
namespace {

using nethost::kSeedProofFailed;

using testing::make_host;
using testing::member;
using testing::membership;
using testing::memberships;
using testing::RecordingHooks;
using testing::rotated;

// Reads the presence ring's length under presence_mu. The tests expect one event after a dial that
// registers a connection and none after one that fails.
std::size_t presence_events(NetHost& host) {
  std::lock_guard lock(host.shared()->presence_mu);
  return host.shared()->presence.ring.size();
}

// Keeps the hook calls that start with prefix, each cut at the first space after the word that
// follows it. For example, "apply a" plus further text, with prefix "apply", becomes "apply a"; an
// entry with no such space is kept whole.
std::vector<std::string> calls_starting(const RecordingHooks& h, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : h.log().calls) {
    if (c.starts_with(prefix)) out.push_back(c.substr(0, c.find(' ', prefix.size() + 1)));
  }
  return out;
}

// One host's setup in a row: the memberships its provider holds, whether it gets recording hooks,
// the seed policy those hooks give per subnet, and the roster snapshot they hand out.
struct HostSide {
  std::vector<SubnetMembership> held;
  bool hooks = true;
  std::map<std::string, SeedPolicy> policies = {};
  RosterBody snapshot = {};
};

// One dial scenario: both hosts' setups and what the dial and each side's hooks must show
// afterwards.
struct DialRow {
  const char* name;
  HostSide dialer;
  HostSide acceptor;
  // "{a,b}" for the subnets the dialed connection is registered with, else the dial's error text.
  std::string dial;
  std::vector<std::string> dialer_applies = {};    // record_apply calls on the dialing host's hooks
  std::vector<std::string> acceptor_applies = {};  // and on the accepting host's
  std::vector<std::string> dialer_merged = {};     // "pubkey@subnet" of what the dialer's merge got
  std::vector<std::string> acceptor_merged = {};
  std::vector<std::string> dialer_policies = {};   // "policy <subnet>" in call order
};

// Flattens every roster body handed to the hooks' merge into "pubkey@subnet" entries, with
// tombstones prefixed by "-", in log order, so a row can list exactly which entries crossed.
std::vector<std::string> merged(const RecordingHooks& h) {
  std::vector<std::string> out;
  for (const auto& body : h.log().merged) {
    for (const auto& m : body.members) out.push_back(m.pubkey_hex + "@" + m.subnet);
    for (const auto& t : body.tombstones) out.push_back("-" + t.pubkey_hex + "@" + t.subnet);
  }
  return out;
}

TEST(NetHostSeedProof, DialsBetweenTwoHosts) {
  // Both rosters carry entries in subnets beyond "a". In the roster-sync row only "a" ends up
  // registered, and only the "a" entries (d1, the d3 tombstone, a1) are expected to reach the
  // other side's merge.
  const RosterBody d_roster{{member("a", "d1"), member("b", "d2")}, {Tombstone{"d3", "a", "s"}, Tombstone{"d4", "b", "s"}}};
  const RosterBody a_roster{{member("a", "a1"), member("b", "a2"), member("z", "a3")}, {}};
  const DialRow rows[] = {
      {"no common subnet", {{membership("a", 1, 1)}}, {{membership("b", 2, 1)}}, std::string(nethost::kSeedProofFailed), {}, {}, {}, {}, {}},
      {"b, a, b against a and b",
       {{membership("b", 2, 2), membership("a", 1, 1), membership("b", 2, 2)}},
       {{membership("a", 1, 1), membership("b", 2, 2)}},
       "{a,b}", {}, {}, {}, {}, {"policy a", "policy b"}},
      {"peer proves only my previous seed, default policy",
       {{rotated("a", 2, 2, 1, 1)}}, {{membership("a", 1, 1)}},
       "{}", {}, {"apply a"}, {}, {}, {"policy a"}},
      {"peer proves only my previous seed, allow previous",
       {{rotated("a", 2, 2, 1, 1)}, true, {{"a", SeedPolicy::AllowPrevious}}}, {{membership("a", 1, 1)}},
       "{}", {}, {"apply a"}, {}, {}, {"policy a"}},
      {"peer proves only my previous seed, current only",
       {{rotated("a", 2, 2, 1, 1)}, true, {{"a", SeedPolicy::CurrentOnly}}}, {{membership("a", 1, 1)}},
       std::string(nethost::kSeedProofFailed), {}, {}, {}, {}, {"policy a"}},
      {"deny",
       {{membership("a", 1, 1)}, true, {{"a", SeedPolicy::Deny}}}, {{membership("a", 1, 1)}},
       std::string(nethost::kSeedProofFailed), {}, {}, {}, {}, {"policy a"}},
      {"I still hold the seed the peer replaced",
       {{membership("a", 1, 1)}}, {{rotated("a", 2, 2, 1, 1)}},
       "{a}", {"apply a"}, {}, {}, {}, {"policy a"}},
      {"both seeds proven", {{rotated("a", 2, 2, 1, 1)}}, {{rotated("a", 2, 2, 1, 1)}}, "{a}", {}, {}, {}, {}, {"policy a"}},
      {"roster sync only for proven subnets",
       {{membership("a", 1, 1), membership("b", 2, 2)}, true, {}, d_roster},
       {{membership("a", 1, 1), membership("b", 3, 2), membership("z", 4, 4)}, true, {}, a_roster},
       "{a}", {}, {}, {"a1@a"}, {"d1@a", "-d3@a"}, {"policy a", "policy b"}},
      {"peer without hooks closes right after its proofs",
       {{membership("a", 1, 1)}, true, {}, d_roster}, {{membership("a", 1, 1)}, false},
       "{a}", {}, {}, {}, {}, {"policy a"}},
  };
  // Each row builds two fresh hosts and fresh recording hooks, so no connection, presence event or
  // logged call carries over to the next row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RecordingHooks dh, ah;
    for (const auto& [name, policy] : r.dialer.policies) dh.set_policy(name, policy);
    for (const auto& [name, policy] : r.acceptor.policies) ah.set_policy(name, policy);
    dh.set_snapshot(r.dialer.snapshot);
    ah.set_snapshot(r.acceptor.snapshot);
    // The acceptor accepts mesh connections and the dialer does not. A host whose row turns hooks
    // off gets none.
    auto acceptor = make_host({.membership = memberships(r.acceptor.held),
                               .hooks = r.acceptor.hooks ? std::optional(ah.hooks()) : std::nullopt});
    auto dialer = make_host({.accept = false,
                             .membership = memberships(r.dialer.held),
                             .hooks = r.dialer.hooks ? std::optional(dh.hooks()) : std::nullopt});
    ASSERT_TRUE(acceptor && dialer);

    // Dials the address the acceptor publishes as JSON, as a client would.
    auto dialed = dialer->dial(quic::endpoint_addr_from_json(acceptor->endpoint_addr()).value());
    // On success the subnets come back as a std::set, so they print sorted and once each. The
    // dialer's "b, a, b" row therefore reads "{a,b}".
    if (dialed) {
      auto subnets = dialer->conn_subnets(dialed->first);
      ASSERT_TRUE(subnets);
      EXPECT_EQ(fmt::format("{{{}}}", fmt::join(*subnets, ",")), r.dial);
      EXPECT_EQ(dialed->second, acceptor->endpoint_id_hex());
      EXPECT_EQ(dialer->conn_count(), 1u);
      EXPECT_EQ(presence_events(*dialer), 1u);
    } else {
      // A refused dial must leave no connection and add no presence event.
      EXPECT_EQ(dialed.error(), IoError(ErrorKind::Other, r.dial));
      EXPECT_EQ(dialer->conn_count(), 0u);
      EXPECT_EQ(presence_events(*dialer), 0u);
    }
    // The acceptor's side ends after the dialer's: wait for what it hands to its hooks.
    testing::eventually([&] { return calls_starting(ah, "apply") == r.acceptor_applies && merged(ah) == r.acceptor_merged; });
    // The acceptor's logs were already waited for, so these checks fail with a plain diff rather
    // than a time-out.
    EXPECT_EQ(calls_starting(dh, "apply"), r.dialer_applies);
    EXPECT_EQ(calls_starting(ah, "apply"), r.acceptor_applies);
    EXPECT_EQ(merged(dh), r.dialer_merged);
    EXPECT_EQ(merged(ah), r.acceptor_merged);
    EXPECT_EQ(calls_starting(dh, "policy"), r.dialer_policies);
    // Every apply in every row, on either host, must carry the seed that testing::seed_of(2)
    // gives.
    for (const auto& applied : dh.log().applied) EXPECT_EQ(applied.seed, testing::seed_of(2));
    for (const auto& applied : ah.log().applied) EXPECT_EQ(applied.seed, testing::seed_of(2));
  }
}

// The acceptor never answers the proof, so the dial waits out the dialer's own 500 ms bound. It
// fails with that bound's text and registers nothing.
TEST(NetHostSeedProof, AStuckAcceptorFailsTheDialWithTheBoundAndNothingIsRegistered) {
  auto acceptor = make_host({.membership = memberships({membership("a", 1, 1)}), .stuck = true});
  auto dialer = make_host({.op_bound = std::chrono::milliseconds(500),
                           .accept = false,
                           .membership = memberships({membership("a", 1, 1)})});
  ASSERT_TRUE(acceptor && dialer);
  auto dialed = dialer->dial(quic::endpoint_addr_from_json(acceptor->endpoint_addr()).value());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), IoError(ErrorKind::Other, nethost::bound_text(std::chrono::milliseconds(500))));
  EXPECT_EQ(dialer->conn_count(), 0u);
  EXPECT_EQ(presence_events(*dialer), 0u);
}

// With no membership provider the dial runs no exchange. It still registers the connection, with
// an empty subnet set and one presence event.
TEST(NetHostSeedProof, WithoutAProviderNoExchangeRunsAndTheSetIsEmpty) {
  auto acceptor = make_host();
  auto dialer = make_host({.accept = false});
  ASSERT_TRUE(acceptor && dialer);
  auto dialed = dialer->dial(quic::endpoint_addr_from_json(acceptor->endpoint_addr()).value());
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialer->conn_subnets(dialed->first), std::set<std::string>{});
  EXPECT_EQ(presence_events(*dialer), 1u);
}

// The acceptor's default bound is the host's.
static_assert(seedproofx::DEFAULT_ACCEPTOR_BOUND == kDefaultOpBound);

// Peers that connect and never say a word hold an owner's acceptor for its
// operation bound only: then the exchange gives none and the owner drops
// the connection, whichever way the peer stays silent.
TEST(NetHostSeedProof, SilentPeersAreDroppedByTheAcceptorAfterTheBound) {
  // A short 300 ms bound, so that the acceptor gives up on silent peers well within the 10 s the
  // peers wait for it below.
  auto acceptor = make_host({.op_bound = std::chrono::milliseconds(300),
                             .membership = memberships({membership("a", 1, 1)})});
  ASSERT_TRUE(acceptor);
  auto to = quic::endpoint_addr_from_json(acceptor->endpoint_addr()).value();
  // The silent peers are a bare QUIC endpoint on a runtime of its own, outside any host, so
  // nothing on their side runs the proof.
  quic::Runtime rt;
  quic::EndpointConfig cfg;
  cfg.secret = quic::generate_secret();
  auto peer = quic::Endpoint::bind(rt.executor(), cfg);
  ASSERT_TRUE(peer);
  // All eight connections come from the one key this endpoint holds.
  constexpr int kPeers = 8;
  auto closed = rt.block_on([](quic::Endpoint ep, quic::EndpointAddr addr) -> quic::Task<int> {
    std::vector<quic::Connection> conns;
    std::vector<quic::BiStream> streams;
    for (int i = 0; i < kPeers; ++i) {
      auto conn = co_await endpoint::connect_net(ep, addr);
      if (!conn) co_return -1;
      conns.push_back(*conn);
      // Odd-numbered connections open a stream and send two zero bytes, half a frame length, so
      // the acceptor's read waits for the rest. Even-numbered connections open no stream at all.
      if (i % 2 == 1) {  // a stream with half a frame length on it, the rest no stream at all
        auto bi = co_await conn->open_bi();
        if (!bi) co_return -1;
        std::vector<std::uint8_t> half{0, 0};
        if (!co_await bi->send.write_all(half)) co_return -1;
        streams.push_back(*bi);
      }
    }
    // Counts the connections the acceptor closes, with all of them sharing one 10 s deadline. Each
    // wait gets only the time left, clamped at zero once the deadline has passed.
    int n = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& c : conns) {
      auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      // with_timeout gives nothing when the time runs out, so a connection still open is not
      // counted.
      if (co_await quic::with_timeout(left, c.closed())) ++n;
    }
    co_return n;
  }(*peer, to));
  // Every silent connection was closed, and the acceptor holds none of them.
  EXPECT_EQ(closed, kPeers);
  EXPECT_EQ(acceptor->conn_count(), 0u);
}

}  // namespace
}  // namespace qel
