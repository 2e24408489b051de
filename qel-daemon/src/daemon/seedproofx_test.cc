/*
 * Tests the seed-proof exchange in two layers: first the pure steps (classify, making and checking
 * proofs, common contexts, judging, the body codecs, seed records), called directly; then whole
 * exchanges between two QUIC endpoints on loopback. The SeedProofExchange fixture binds a dialing
 * endpoint and an accepting endpoint, connects them, runs a dialer side and an acceptor side at
 * once, and compares the text each side returns. A side is either the real exchange, whose text is
 * its result set or "none", or a scripted peer that writes raw frames and logs every frame it
 * reads. That log shows exactly what the real side sent, in which order, and whether it finished
 * its half. Memberships, roster members and recording hooks come from the testing helpers.
 */
#include "daemon/seedproofx.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/testing/mesh_hooks.h"
#include "net/endpoint.h"

namespace qel {
namespace {

using quic::Task;
using seedproofx::Bytes;
using seedproofx::CommonSubnet;
using seedproofx::MAX_PROOFS_PER_EXCHANGE;
using seedproofx::NameSet;
using testing::member;
using testing::membership;
using testing::RecordingHooks;
using testing::rotated;
using testing::seed_of;

// 32 bytes all equal to `v`; used as fixed nonces and as secret keys, so every run derives the
// same keys.
Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

// A deterministic public key from a secret of 32 equal bytes; different fills give distinct dialer
// and acceptor keys.
identity::PublicKey key(std::uint8_t fill) {
  return identity::public_key_of(identity::secret_key_from_bytes(filled(fill)));
}

// Renders a result as "{a,b}" in the set's sorted order, "{}" when empty, or "none", so tests can
// tell an empty set from no result.
std::string show(const std::optional<NameSet>& r) {
  return r ? fmt::format("{{{}}}", fmt::join(*r, ",")) : "none";
}

// Prepends a 4-byte big-endian length. `claimed`, when given, replaces the written length without
// changing the body, so a test can send a header that disagrees with its body. Example: a 2-byte
// body gives 00 00 00 02 followed by the two bytes.
Bytes framed(const Bytes& body, std::optional<std::uint32_t> claimed = std::nullopt) {
  std::uint32_t n = claimed.value_or(static_cast<std::uint32_t>(body.size()));
  Bytes out(4 + body.size());
  // Shifts of 24, 16, 8 and 0 emit the most significant byte first; n = 65537 is written as 00 01
  // 00 01.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// A Proofs message body in the seedproof codec, without the frame length; wrap it in framed() to
// send it raw.
Bytes proofs_msg(std::vector<ProofEntry> entries) {
  return seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Proofs{std::move(entries)}});
}

// --- pure steps ---

TEST(SeedProofJudging, ClassifyFollowsThePolicyTable) {
  // The expected verdict for each of the three cases a side can observe: current seed proven,
  // previous seed only, or neither.
  struct Row {
    SeedPolicy policy;
    ProofVerdict current, previous_only, neither;
  };
  // Default gives the same verdicts as AllowPrevious, and Deny rejects even a current-seed proof.
  const Row rows[] = {
      {SeedPolicy::AllowPrevious, ProofVerdict::Proven, ProofVerdict::ProvenWithPrevious, ProofVerdict::Rejected},
      {SeedPolicy::Deny, ProofVerdict::Rejected, ProofVerdict::Rejected, ProofVerdict::Rejected},
      {SeedPolicy::CurrentOnly, ProofVerdict::Proven, ProofVerdict::Rejected, ProofVerdict::Rejected},
      {SeedPolicy::Default, ProofVerdict::Proven, ProofVerdict::ProvenWithPrevious, ProofVerdict::Rejected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.policy));
    EXPECT_EQ(seedproofx::classify(true, false, r.policy), r.current);
    EXPECT_EQ(seedproofx::classify(true, true, r.policy), r.current);  // the current seed takes precedence
    EXPECT_EQ(seedproofx::classify(false, true, r.policy), r.previous_only);
    EXPECT_EQ(seedproofx::classify(false, false, r.policy), r.neither);
  }
  // A policy value outside the enum is rejected even when both seeds are proven.
  EXPECT_EQ(seedproofx::classify(true, true, static_cast<SeedPolicy>(9)), ProofVerdict::Rejected);
}

class ProofSteps : public ::testing::Test {
 protected:
  // Builds the single CommonSubnet for one membership with the fixture's keys and nonces 1 and 2.
  // Proofs made and checked through this helper therefore share their contexts.
  CommonSubnet common(const SubnetMembership& m) {
    auto table = seedproofx::membership_table({m});
    auto c = seedproofx::common_contexts({m.name}, table, dialer_, acceptor_, filled(1), filled(2));
    EXPECT_TRUE(c);
    return c->front();
  }
  // The two keys come from different fills, so a context built with the roles swapped yields
  // different tags.
  identity::PublicKey dialer_ = key(10);
  identity::PublicKey acceptor_ = key(20);
};

TEST_F(ProofSteps, EntriesProveInAnyOrderButOnlyWithTheirEpoch) {
  // A rotated membership: seed 2 at epoch 5 is current, and seed 1 at epoch 4 is previous.
  auto c = common(rotated("a", 2, 5, 1, 4));
  auto mine = seedproofx::make_proofs(c, SeedProofRole::Dialer);
  // The current-seed entry comes first and the previous-seed entry second; a plain membership
  // yields only one entry.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].epoch, 5u);
  EXPECT_EQ(mine[1].epoch, 4u);
  EXPECT_EQ(seedproofx::make_proofs(common(membership("a", 2, 5)), SeedProofRole::Dialer).size(), 1u);

  struct Row {
    const char* name;
    std::vector<ProofEntry> entries;
    SeedProofRole role;
    seedproofx::ProofCheck expected;
  };
  // Keeps a tag that is valid for epoch 5 but claims epoch 6. A correct tag with the wrong epoch
  // must satisfy neither context.
  ProofEntry wrong_epoch = mine[0];
  wrong_epoch.epoch = 6;
  // Entry order does not matter, and tags made in the dialer's role never verify when checked as
  // the acceptor's.
  const Row rows[] = {
      {"both, in order", mine, SeedProofRole::Dialer, {true, true}},
      {"both, previous first", {mine[1], mine[0]}, SeedProofRole::Dialer, {true, true}},
      {"current only", {mine[0]}, SeedProofRole::Dialer, {true, false}},
      {"previous only", {mine[1]}, SeedProofRole::Dialer, {false, true}},
      {"valid tag, other epoch", {wrong_epoch}, SeedProofRole::Dialer, {false, false}},
      {"checked in the other role", mine, SeedProofRole::Acceptor, {false, false}},
      {"nothing", {}, SeedProofRole::Dialer, {false, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(seedproofx::check_proofs(c, r.entries, r.role), r.expected);
  }
}

TEST_F(ProofSteps, CommonContextsUseTheLaterMembershipAndRefuseUnheldNames) {
  // "a" appears twice; the table keeps the later membership (epoch 3), so it holds two names.
  auto table = seedproofx::membership_table({membership("a", 1, 1), membership("b", 2, 2), membership("a", 3, 3)});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("a").epoch, 3u);
  // The contexts follow the order of `names` ("b" first), not the table's sorted order.
  auto c = seedproofx::common_contexts({"b", "a"}, table, dialer_, acceptor_, filled(1), filled(2));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].name, "b");
  // The context for "a" is derived from the later membership's seed 3 and epoch 3. It has no
  // previous context because a plain membership carries no previous seed.
  EXPECT_EQ((*c)[1].current.mesh_key, seedproof::mesh_key(seed_of(3), "a", 3));
  EXPECT_FALSE((*c)[1].previous);
  // One unheld name ("x") makes the whole result none, not a shorter list.
  EXPECT_FALSE(seedproofx::common_contexts({"a", "x"}, table, dialer_, acceptor_, filled(1), filled(2)));
}

TEST_F(ProofSteps, JudgeAsksThePolicyPerSubnetAndSortsTheVerdicts) {
  // Local view: "cur" proven with the current seed, "old" only with the previous one, "bad" by nothing.
  std::vector<CommonSubnet> subnets{common(membership("cur", 1, 1)), common(rotated("old", 3, 3, 2, 2)),
                                    common(membership("bad", 4, 4))};
  // A copy whose previous context produces the tag a peer still on the previous seed (epoch 2)
  // would send in the acceptor's role.
  auto peer_old = subnets[1];
  // Aligned by index with `subnets`: honest acceptor proofs for "cur", only the previous-seed tag
  // for "old", and an all-zero tag at epoch 4 for "bad", which cannot verify.
  std::vector<std::vector<ProofEntry>> received{
      seedproofx::make_proofs(subnets[0], SeedProofRole::Acceptor),
      {ProofEntry{2, seedproof::proof_tag(*peer_old.previous, SeedProofRole::Acceptor)}},
      {ProofEntry{4, filled(0)}}};
  // Without hooks, "old" lands in previous_only and stays out of `proven`, and "bad" appears in
  // neither.
  auto out = seedproofx::judge(subnets, received, SeedProofRole::Acceptor, "peerhex", std::nullopt);
  EXPECT_EQ(out.proven, (NameSet{"cur"}));
  EXPECT_EQ(out.previous_only, std::vector<std::string>{"old"});

  RecordingHooks rec;
  // CurrentOnly for "old" rejects its previous-seed proof, so previous_only empties while "cur" is
  // unaffected. The recorded calls show the policy is asked once per common subnet, in list order,
  // with the peer's key hex.
  rec.set_policy("old", SeedPolicy::CurrentOnly);
  auto hooked = seedproofx::judge(subnets, received, SeedProofRole::Acceptor, "peerhex", rec.hooks());
  EXPECT_EQ(hooked.proven, (NameSet{"cur"}));
  EXPECT_TRUE(hooked.previous_only.empty());
  EXPECT_EQ(rec.log().calls,
            (std::vector<std::string>{"policy cur peerhex", "policy old peerhex", "policy bad peerhex"}));
}

TEST(SeedProofBodies, RosterAndRecordsRoundTrip) {
  seedproofx::Json addr = seedproofx::Json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:1"}]})");
  // One member with an address, one without, and one tombstone; the decoded body must equal the
  // original, absent address included.
  RosterBody roster{{member("a", "k1", addr), member("b", "k2")}, {Tombstone{"k3", "a", "stamp"}}};
  auto bytes = seedproofx::encode_roster(roster);
  EXPECT_EQ(seedproofx::decode_roster(bytes), roster);
  EXPECT_EQ(seedproofx::decode_roster(seedproofx::encode_roster({})), RosterBody{});

  // The second record tests the edges of its fields: a multi-byte UTF-8 subnet, an empty seed (lp
  // length 0) and the largest u64 epoch.
  std::vector<SeedRecord> records{{"a", seed_of(7), 9}, {"caf\xc3\xa9", {}, UINT64_MAX}};
  EXPECT_EQ(seedproofx::decode_records(seedproofx::encode_records(records)), records);

  Bytes lp;
  seedproofx::put_bytes(lp, Bytes{1, 2});
  // An lp field is a u32 big-endian length then the bytes: two bytes give 00 00 00 02 01 02.
  EXPECT_EQ(lp, (Bytes{0, 0, 0, 2, 1, 2}));
}

TEST(SeedProofBodies, RefuseMalformedBodies) {
  RosterBody one{{member("a", "k1")}, {}};
  auto good = seedproofx::encode_roster(one);
  // Builds a one-member roster by hand: count 1, four one-byte texts (pubkey_hex, subnet, label,
  // machine_id), the address field holding `text`, last_seen "t", an all-zero 8-byte lease_epoch,
  // then a tombstone count of 0. Rows can then vary only the address bytes.
  auto with_addr = [&](std::string_view text) {
    Bytes b;
    b.insert(b.end(), {0, 0, 0, 1});
    for (auto f : {"k", "a", "l", "m"}) seedproofx::put_bytes(b, Bytes(f, f + 1));
    seedproofx::put_bytes(b, Bytes(text.begin(), text.end()));
    seedproofx::put_bytes(b, Bytes{'t'});
    b.insert(b.end(), 8, 0);
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
  };
  // An empty address field is the valid absent case, not a JSON parse error.
  ASSERT_TRUE(seedproofx::decode_roster(with_addr("")));
  EXPECT_FALSE(seedproofx::decode_roster(with_addr(""))->members[0].address);  // length 0: absent
  // "null" is complete JSON, so the body is accepted.
  ASSERT_TRUE(seedproofx::decode_roster(with_addr("null")));

  // Index 8 skips the 4-byte member count and the 4-byte length of the key text.
  auto bad_utf8 = good;
  bad_utf8[8] = 0xff;  // the first byte of the member's key text
  // One byte after a complete body must be refused: decoding has to consume the body exactly.
  Bytes trailing = good;
  trailing.push_back(0);
  struct Row {
    const char* name;
    Bytes body;
  };
  // The encoded body ends with the 8-byte lease_epoch and then the 4-byte tombstone count. Cutting
  // 6 bytes therefore stops inside the member, while cutting 4 removes only the count. The last
  // row claims 0xffffffff members with no bytes behind the count.
  const Row rows[] = {
      {"empty", {}},
      {"cut in the member", Bytes(good.begin(), good.end() - 6)},
      {"no tombstone count", Bytes(good.begin(), good.end() - 4)},
      {"one byte after the tombstones", trailing},
      {"text not utf-8", bad_utf8},
      {"address not json", with_addr("{nope")},
      {"address with trailing text", with_addr("{} x")},
      {"count beyond the body", {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(seedproofx::decode_roster(r.body));
  }

  auto rec = seedproofx::encode_records({{"a", seed_of(1), 1}});
  Bytes rec_trailing = rec;
  rec_trailing.push_back(9);
  // The records decoder is held to the same rules: no trailing byte, no cut epoch, and an empty
  // body fails because it lacks even the count.
  EXPECT_FALSE(seedproofx::decode_records(rec_trailing));
  EXPECT_FALSE(seedproofx::decode_records(Bytes(rec.begin(), rec.end() - 1)));
  EXPECT_FALSE(seedproofx::decode_records({}));
  EXPECT_FALSE(seedproofx::decode_records(Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0xc0}));  // subnet not utf-8
  // A count of 0 with nothing after it is a valid empty list.
  EXPECT_TRUE(seedproofx::decode_records(Bytes{0, 0, 0, 0}));
}

TEST(SeedProofBodies, SeedRecordsCarryTheCurrentSeedOfHeldNames) {
  // "a" is current seed 2 at epoch 8 with a previous seed; "b" is seed 3 at epoch 3.
  auto table = seedproofx::membership_table({rotated("a", 2, 8, 1, 7), membership("b", 3, 3)});
  // Records follow the order of the given names and skip "x", which is not held. "a" carries its
  // current seed and epoch, never the previous seed.
  EXPECT_EQ(seedproofx::seed_records({"b", "x", "a"}, table),
            (std::vector<SeedRecord>{{"b", seed_of(3), 3}, {"a", seed_of(2), 8}}));
  EXPECT_TRUE(seedproofx::seed_records({}, table).empty());
  // An empty records body is just its zero count, 4 bytes. An empty roster is two zero counts, 8
  // bytes, hence "frame 8; frame 4" in the logs below.
  EXPECT_EQ(seedproofx::encode_records({}), (Bytes{0, 0, 0, 0}));
}

// --- over two QUIC endpoints on loopback ---

using Side = std::function<Task<std::string>(quic::Connection)>;

class SeedProofExchange : public ::testing::Test {
 protected:
  // Each endpoint gets a fresh secret. Only the accepting one lists the mesh ALPN, so only it
  // takes mesh connections.
  quic::Endpoint bind(bool accepts) {
    quic::EndpointConfig cfg;
    cfg.secret = quic::generate_secret();
    if (accepts) cfg.alpns = {std::string(endpoint::MESH_ALPN)};
    auto ep = quic::Endpoint::bind(rt_.executor(), cfg);
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }

  // Runs both sides at once over one fresh connection; each side's text.
  std::pair<std::string, std::string> run(Side dial_side, Side accept_side) {
    // Connects the dialer to the acceptor, accepts on the other end, runs both sides at once, and
    // returns their two texts. A connection failure becomes the text of the side that saw it and
    // "no connection" for the other side.
    auto task = [](quic::Endpoint d, quic::Endpoint a, Side ds, Side as) -> Task<std::pair<std::string, std::string>> {
      auto conn = co_await endpoint::connect_net(d, a.addr());
      if (!conn) co_return std::pair{conn.error().text(), std::string("no connection")};
      auto in = co_await a.accept(std::string(endpoint::MESH_ALPN));
      if (!in) co_return std::pair{std::string("no connection"), in.error().text};
      auto ex = co_await asio::this_coro::executor;
      // wait_for_all lets both sides finish even when one stops early, so the other side can still
      // read end of stream or time out.
      auto [order, e0, r0, e1, r1] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, ds(*conn), asio::experimental::deferred),
              asio::co_spawn(ex, as(*in), asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      // An exception in either side is rethrown so the test fails instead of comparing partial
      // texts.
      if (e0) std::rethrow_exception(e0);
      if (e1) std::rethrow_exception(e1);
      // The connections are closed only after both sides are done, so neither stream is cut
      // mid-exchange.
      conn->close(0, "done");
      in->close(0, "done");
      co_return std::pair{r0, r1};
    };
    // An outer 20-second bound turns a deadlock into "stuck" for both sides instead of hanging the
    // test run.
    auto out = rt_.block_on(quic::with_timeout(std::chrono::seconds(20),
                                               task(dialer_ep_, acceptor_ep_, std::move(dial_side),
                                                    std::move(accept_side))));
    if (!out) return {"stuck", "stuck"};
    return *out;
  }

  // The real exchange with the endpoint's own key. The address is a JSON string naming the role,
  // so hook logs show which side took a snapshot.
  Side real(SeedProofRole role, std::vector<SubnetMembership> ms, std::optional<MeshHooks> hooks = std::nullopt,
            std::chrono::milliseconds acceptor_bound = seedproofx::DEFAULT_ACCEPTOR_BOUND) {
    // The own key comes from the endpoint, so it matches what the peer derives from the
    // connection's remote id.
    auto own = endpoint::public_key(role == SeedProofRole::Dialer ? dialer_ep_ : acceptor_ep_);
    seedproofx::Json addr = role == SeedProofRole::Dialer ? "dialer-addr" : "acceptor-addr";
    return [=](quic::Connection c) -> Task<std::string> {
      co_return show(co_await seedproofx::exchange(c, own, role, ms, hooks, addr, acceptor_bound));
    };
  }

  // A dialer that says `names`, then sends whatever `after_hello` builds from
  // the acceptor's Hello (raw bytes, frames included), then reads what comes
  // until the end of the stream. Its text: every message it read.
  Side scripted_dialer(std::vector<std::string> names, std::vector<SubnetMembership> held,
                       std::function<std::vector<Bytes>(const std::vector<CommonSubnet>&)> after_hello) {
    auto own = endpoint::public_key(dialer_ep_);
    return [=](quic::Connection c) -> Task<std::string> {
      // The scripted dialer opens the stream itself, as the real dialer does, and starts with a
      // fresh nonce each run.
      auto bi = co_await c.open_bi();
      if (!bi) co_return "open failed";
      Bytes32 nonce = seedproofx::new_nonce();
      auto hello = seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Hello{nonce, names}});
      if (!co_await seedproofx::write_msg(bi->send, hello)) co_return "write failed";
      auto reply = co_await seedproofx::read_msg(bi->recv, SEED_PROOF_MAX_FRAME);
      auto msg = reply ? seedproof::decode_msg(*reply) : std::nullopt;
      auto* h = msg ? std::get_if<SeedProofMsg::Hello>(&msg->body) : nullptr;
      // Anything but a decodable Hello ends the script right away with "no hello".
      if (h == nullptr) co_return "no hello";
      std::vector<std::string> log{fmt::format("hello [{}]", fmt::join(h->subnets, ","))};
      // Contexts are built with this side's key and nonce in the dialer position and the peer's in
      // the acceptor position. Honest proofs therefore verify on a correct acceptor.
      auto peer = endpoint::key_of(c.remote_id());
      auto common = seedproofx::common_contexts(h->subnets, seedproofx::membership_table(held), own, peer, nonce,
                                                h->nonce);
      // When the Hello names an unheld subnet, nothing is sent after it, but the send half is
      // still finished.
      if (common) {
        for (const auto& raw : after_hello(*common)) (void)co_await bi->send.write_all(raw);
      }
      co_await seedproofx::finish_send(bi->send);
      std::vector<CommonSubnet> seen;
      if (common) seen = *common;
      // The acceptor's later frames are checked against the same contexts as tags made in the
      // acceptor's role.
      co_await read_rest(bi->recv, log, std::move(seen), SeedProofRole::Acceptor);
      co_return fmt::format("{}", fmt::join(log, "; "));
    };
  }

  // An acceptor that answers the dialer's Hello with `names`, sends what
  // `after_proofs` builds once it has read one Proofs per name, finishes, and
  // logs what else arrives.
  Side scripted_acceptor(std::vector<std::string> names, std::vector<SubnetMembership> held,
                         std::function<std::vector<Bytes>(const std::vector<CommonSubnet>&)> after_proofs) {
    auto own = endpoint::public_key(acceptor_ep_);
    return [=](quic::Connection c) -> Task<std::string> {
      // The scripted acceptor waits for the dialer's stream and its Hello, then answers with
      // `names` as given, unsorted or repeated if a test asks.
      auto bi = co_await c.accept_bi();
      if (!bi) co_return "accept failed";
      auto first = co_await seedproofx::read_msg(bi->recv, SEED_PROOF_MAX_FRAME);
      auto msg = first ? seedproof::decode_msg(*first) : std::nullopt;
      auto* h = msg ? std::get_if<SeedProofMsg::Hello>(&msg->body) : nullptr;
      if (h == nullptr) co_return "no hello";
      std::vector<std::string> log{fmt::format("hello [{}]", fmt::join(h->subnets, ","))};
      Bytes32 nonce = seedproofx::new_nonce();
      auto reply = seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Hello{nonce, names}});
      (void)co_await seedproofx::write_msg(bi->send, reply);
      auto peer = endpoint::key_of(c.remote_id());
      // The roles are mirrored: the peer's key and nonce take the dialer position and this side's
      // take the acceptor position.
      auto common =
          seedproofx::common_contexts(names, seedproofx::membership_table(held), peer, own, h->nonce, nonce);
      // With an empty answer it reads no Proofs, matching a real dialer that sends none after an
      // empty Hello.
      if (common && !names.empty()) {
        // Reads exactly one Proofs per common name and checks each as dialer-role tags. The first
        // read that fails or is not Proofs logs "no proofs" and stops, which marks a dialer that
        // refused or finished early.
        for (std::size_t i = 0; i < common->size(); ++i) {
          auto body = co_await seedproofx::read_msg(bi->recv, SEED_PROOF_MAX_FRAME);
          auto p = body ? seedproof::decode_msg(*body) : std::nullopt;
          auto* proofs = p ? std::get_if<SeedProofMsg::Proofs>(&p->body) : nullptr;
          if (proofs == nullptr) {
            log.push_back("no proofs");
            break;
          }
          auto check = seedproofx::check_proofs((*common)[i], proofs->entries, SeedProofRole::Dialer);
          log.push_back(fmt::format("proofs {} {}{}", (*common)[i].name, check.current ? "C" : "-",
                                    check.previous ? "P" : "-"));
        }
        // Its own frames are sent only when every expected Proofs arrived.
        if (log.back() != "no proofs") {
          for (const auto& raw : after_proofs(*common)) (void)co_await bi->send.write_all(raw);
        }
      }
      co_await seedproofx::finish_send(bi->send);
      std::vector<CommonSubnet> none;
      // No contexts are passed on, so every later frame, such as sync bodies, is logged by its
      // size.
      co_await read_rest(bi->recv, log, std::move(none), SeedProofRole::Dialer);
      co_return fmt::format("{}", fmt::join(log, "; "));
    };
  }

  // Logs every further frame: Proofs as "proofs <subnet> <C|-><P|->" when
  // `common` names their subnet, anything else as "frame <n>"; then "eof",
  // or "open" when the stream stays quiet.
  static Task<void> read_rest(quic::RecvStream& recv, std::vector<std::string>& log,
                              std::vector<CommonSubnet> common, SeedProofRole peer) {
    for (std::size_t i = 0;; ++i) {
      // The outer optional is empty on timeout; the inner one is empty when read_msg fails, end of
      // stream included.
      auto body = co_await quic::with_timeout(std::chrono::seconds(1), seedproofx::read_msg(recv, 1u << 20));
      if (!body) {
        log.push_back("open");
        co_return;
      }
      if (!*body) {
        log.push_back("eof");
        co_return;
      }
      auto msg = seedproof::decode_msg(**body);
      auto* p = msg ? std::get_if<SeedProofMsg::Proofs>(&msg->body) : nullptr;
      if (p != nullptr && i < common.size()) {
        auto check = seedproofx::check_proofs(common[i], p->entries, peer);
        log.push_back(fmt::format("proofs {} {}{}", common[i].name, check.current ? "C" : "-",
                                  check.previous ? "P" : "-"));
      } else {
        log.push_back(fmt::format("frame {}", (*body)->size()));
      }
    }
  }

  // Members initialize in declaration order, so the runtime exists before the endpoints are bound
  // on its executor.
  quic::Runtime rt_;
  quic::Endpoint dialer_ep_ = bind(false);
  quic::Endpoint acceptor_ep_ = bind(true);
};

// One framed Proofs per common subnet, in list order, made in `role`: what a correct peer sends.
std::function<std::vector<Bytes>(const std::vector<CommonSubnet>&)> honest(SeedProofRole role) {
  return [role](const std::vector<CommonSubnet>& common) {
    std::vector<Bytes> out;
    for (const auto& c : common) out.push_back(framed(proofs_msg(seedproofx::make_proofs(c, role))));
    return out;
  };
}

// Only "b" is held by both with the same seed and epoch, so it is the only name either side
// proves.
TEST_F(SeedProofExchange, BothHoldingTheSameSeedProveEachOther) {
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1), membership("b", 2, 2)}),
                    real(SeedProofRole::Acceptor, {membership("b", 2, 2), membership("c", 3, 3)}));
  EXPECT_EQ(d, "{b}");
  EXPECT_EQ(a, "{b}");
}

// The dialer names only "x", which the acceptor does not hold, so the acceptor answers with an
// empty list.
TEST_F(SeedProofExchange, NoCommonSubnetSendsNoProofsEitherWay) {
  // Real acceptor: it answers with an empty Hello and finishes.
  auto [d1, a1] = run(scripted_dialer({"x"}, {}, honest(SeedProofRole::Dialer)),
                      real(SeedProofRole::Acceptor, {membership("a", 1, 1)}));
  EXPECT_EQ(d1, "hello []; eof");
  EXPECT_EQ(a1, "none");
  // Real dialer: it reads the empty Hello, finishes, and sends no Proofs.
  auto [d2, a2] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}),
                      scripted_acceptor({}, {}, honest(SeedProofRole::Acceptor)));
  EXPECT_EQ(d2, "none");
  EXPECT_EQ(a2, "hello [a]; eof");
}

TEST_F(SeedProofExchange, AcceptorAnswersSortedDistinctNamesAndProofsFollowThatOrder) {
  std::vector<SubnetMembership> both{membership("a", 1, 1), membership("b", 2, 2)};
  // The acceptor reorders and deduplicates the dialer's names, and the Proofs follow that order.
  auto [d, a] = run(scripted_dialer({"b", "a", "b"}, both, honest(SeedProofRole::Dialer)),
                    real(SeedProofRole::Acceptor, both));
  EXPECT_EQ(d, "hello [a,b]; proofs a C-; proofs b C-; eof");
  EXPECT_EQ(a, "{a,b}");

  // The real dialer lists every membership in its Hello, duplicates included, and still proves
  // both names.
  auto [d2, a2] = run(real(SeedProofRole::Dialer, {membership("b", 2, 2), membership("a", 1, 1), membership("b", 2, 2)}),
                      scripted_acceptor({"a", "b"}, both, honest(SeedProofRole::Acceptor)));
  EXPECT_EQ(d2, "{a,b}");
  EXPECT_EQ(a2, "hello [b,a,b]; proofs a C-; proofs b C-; eof");
}

// "zz" is held by the acceptor but not by the dialer, so the dialer refuses and the scripted
// acceptor sees its stream end before any Proofs.
TEST_F(SeedProofExchange, DialerRefusesAHelloNamingAnUnheldSubnet) {
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}),
                    scripted_acceptor({"a", "zz"}, {membership("a", 1, 1), membership("zz", 9, 9)},
                                      honest(SeedProofRole::Acceptor)));
  EXPECT_EQ(d, "none");
  EXPECT_EQ(a, "hello [a]; no proofs; eof");  // no Proofs sent
}

// The acceptor sees "a" proven only with the previous seed. Default and AllowPrevious give it an
// empty set and a seed record for "a" at epoch 2, which the dialer applies. CurrentOnly and Deny
// reject the only common subnet, and the acceptor ends with none and sends no record.
TEST_F(SeedProofExchange, PreviousSeedOnlyUnderEachPolicy) {
  // The acceptor moved "a" to seed 2 (epoch 2); the dialer still uses seed 1 (epoch 1).
  struct Row {
    const char* name;
    SeedPolicy policy;
    std::string acceptor_result;
    std::vector<std::string> records_to_dialer;
  };
  const Row rows[] = {
      {"default", SeedPolicy::Default, "{}", {"apply a 2"}},
      {"allow previous", SeedPolicy::AllowPrevious, "{}", {"apply a 2"}},
      {"current only", SeedPolicy::CurrentOnly, "none", {}},
      {"deny", SeedPolicy::Deny, "none", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RecordingHooks dialer_hooks, acceptor_hooks;
    acceptor_hooks.set_policy("a", r.policy);
    auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}, dialer_hooks.hooks()),
                      real(SeedProofRole::Acceptor, {rotated("a", 2, 2, 1, 1)}, acceptor_hooks.hooks()));
    // The dialer checks the acceptor's previous-seed entry against its own current context.
    EXPECT_EQ(d, "{a}");
    EXPECT_EQ(a, r.acceptor_result);
    auto log = dialer_hooks.log();
    std::vector<std::string> applies;
    for (const auto& call : log.calls) {
      if (call.starts_with("apply")) applies.push_back(call);
    }
    EXPECT_EQ(applies, r.records_to_dialer);
    if (!log.applied.empty()) {
      EXPECT_EQ(log.applied[0].seed, seed_of(2));
    }
    // The acceptor is never behind here, so it never receives a record to apply.
    EXPECT_TRUE(acceptor_hooks.log().applied.empty());
  }
}

// With no hooks, a previous-only proof still leaves the acceptor an empty set, not none, and no
// records flow.
TEST_F(SeedProofExchange, PreviousSeedOnlyWithoutHooksIsAnEmptySetNotNone) {
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}),
                    real(SeedProofRole::Acceptor, {rotated("a", 2, 2, 1, 1)}));
  EXPECT_EQ(d, "{a}");
  EXPECT_EQ(a, "{}");
}

// Both sides hold the same rotated membership, so both seeds verify. The current proof decides,
// and nothing is applied.
TEST_F(SeedProofExchange, BothSeedsProvenCountsAsCurrent) {
  RecordingHooks dh, ah;
  auto [d, a] = run(real(SeedProofRole::Dialer, {rotated("a", 2, 2, 1, 1)}, dh.hooks()),
                    real(SeedProofRole::Acceptor, {rotated("a", 2, 2, 1, 1)}, ah.hooks()));
  EXPECT_EQ(d, "{a}");
  EXPECT_EQ(a, "{a}");
  EXPECT_TRUE(dh.log().applied.empty());
  EXPECT_TRUE(ah.log().applied.empty());
}

TEST_F(SeedProofExchange, RosterSyncHandsOnlyProvenSubnetsToTheHooks) {
  RecordingHooks dh, ah;
  // "a" is proven, "b" is held by both with different seeds (rejected), "z" is not common.
  dh.set_snapshot(RosterBody{{member("a", "d1"), member("b", "d2"), member("z", "d3")},
                             {Tombstone{"d4", "a", "s"}, Tombstone{"d5", "z", "s"}}});
  ah.set_snapshot(RosterBody{{member("a", "a1"), member("z", "a2")}, {}});
  // Both hold "b" at epoch 2 but with different seeds, so "b" is rejected on both sides while "a"
  // still stands.
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1), membership("b", 2, 2)}, dh.hooks()),
                    real(SeedProofRole::Acceptor, {membership("a", 1, 1), membership("b", 3, 2)}, ah.hooks()));
  EXPECT_EQ(d, "{a}");
  EXPECT_EQ(a, "{a}");
  auto dl = dh.log();
  auto al = ah.log();
  // Each side merges exactly once, and only entries of the proven subnet "a" reach the merge: "b"
  // and "z" entries and the "z" tombstone are left out.
  ASSERT_EQ(al.merged.size(), 1u);
  EXPECT_EQ(al.merged[0], (RosterBody{{member("a", "d1")}, {Tombstone{"d4", "a", "s"}}}));
  ASSERT_EQ(dl.merged.size(), 1u);
  EXPECT_EQ(dl.merged[0], (RosterBody{{member("a", "a1")}, {}}));
  // The acceptor merges first, then snapshots; each snapshot sees its own proven set and address.
  auto pos = [](const std::vector<std::string>& calls, std::string_view prefix) {
    return std::ranges::find_if(calls, [&](const std::string& c) { return c.starts_with(prefix); }) - calls.begin();
  };
  // The dialer's roster goes first. The acceptor merges it before taking its own snapshot, while
  // the dialer snapshots before it merges the reply.
  EXPECT_LT(pos(al.calls, "merge"), pos(al.calls, "snapshot"));
  EXPECT_LT(pos(dl.calls, "snapshot"), pos(dl.calls, "merge"));
  // Each snapshot receives the proven subnet and the side's own address JSON.
  EXPECT_NE(std::ranges::find(dl.calls, "snapshot a \"dialer-addr\""), dl.calls.end());
  EXPECT_NE(std::ranges::find(al.calls, "snapshot a \"acceptor-addr\""), al.calls.end());
}

TEST_F(SeedProofExchange, RecordsOfUnprovenSubnetsAreDropped) {
  // The dialer proved "a" only with its previous seed, so the acceptor sends
  // a record for "a"; a forged extra record for "q" must not reach the hook.
  RecordingHooks dh;
  // The acceptor holds "a" rotated to seed 2 at epoch 2, with seed 1 at epoch 1 as its previous
  // seed; the dialer is still on seed 1.
  std::vector<SubnetMembership> acc{rotated("a", 2, 2, 1, 1)};
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}, dh.hooks()),
                    scripted_acceptor({"a"}, acc, [](const std::vector<CommonSubnet>& common) {
                      // After its Proofs, the scripted acceptor sends an empty roster and a
                      // records body with a record for "q", which is not a common subnet, ahead of
                      // the real one for "a".
                      std::vector<Bytes> out{framed(proofs_msg(seedproofx::make_proofs(common[0], SeedProofRole::Acceptor))),
                                             framed(seedproofx::encode_roster({}))};
                      out.push_back(framed(seedproofx::encode_records({{"q", seed_of(7), 7}, {"a", seed_of(2), 2}})));
                      return out;
                    }));
  EXPECT_EQ(d, "{a}");
  EXPECT_EQ(a, "hello [a]; proofs a -P; frame 8; frame 4; eof");  // the dialer's (empty) roster and records
  // Only the record for "a" is applied; the record for "q" never reaches the hook.
  EXPECT_EQ(dh.log().applied, (std::vector<SeedRecord>{{"a", seed_of(2), 2}}));
}

TEST_F(SeedProofExchange, ASideWithoutHooksNeitherSendsNorReadsBodies) {
  RecordingHooks dh;
  // The dialer has hooks and the scripted acceptor sends no bodies. The dialer still sends its
  // empty roster and records, then hits end of stream, and its result is kept.
  auto [d, a] = run(real(SeedProofRole::Dialer, {membership("a", 1, 1)}, dh.hooks()),
                    scripted_acceptor({"a"}, {membership("a", 1, 1)}, honest(SeedProofRole::Acceptor)));
  EXPECT_EQ(d, "{a}");
  EXPECT_EQ(a, "hello [a]; proofs a C-; frame 8; frame 4; eof");
  EXPECT_TRUE(dh.log().merged.empty());  // the peer closed right after Proofs: syncs skipped, result stands

  // The real acceptor has no hooks, so after its Proofs it sends nothing more and finishes.
  auto [d2, a2] = run(scripted_dialer({"a"}, {membership("a", 1, 1)}, honest(SeedProofRole::Dialer)),
                      real(SeedProofRole::Acceptor, {membership("a", 1, 1)}));
  EXPECT_EQ(d2, "hello [a]; proofs a C-; eof");
  EXPECT_EQ(a2, "{a}");
}

// Each row's frames replace the dialer's Proofs, and every row but the control must leave the
// acceptor with none.
TEST_F(SeedProofExchange, MalformedProofPhaseEndsWithNone) {
  std::vector<SubnetMembership> held{membership("a", 1, 1)};
  struct Row {
    const char* name;
    std::function<std::vector<Bytes>(const std::vector<CommonSubnet>&)> send;
    std::string expected;
  };
  // Honest dialer-role entries for the one common subnet, which rows then copy or alter.
  auto entries = [](const std::vector<CommonSubnet>& c) { return seedproofx::make_proofs(c[0], SeedProofRole::Dialer); };
  const Row rows[] = {
      {"three entries",
       [&](const auto& c) {
         auto e = entries(c);
         return std::vector<Bytes>{framed(proofs_msg({e[0], e[0], e[0]}))};
       },
       "none"},
      {"frame length 0", [](const auto&) { return std::vector<Bytes>{framed({})}; }, "none"},
      {"frame length 65537", [](const auto&) { return std::vector<Bytes>{framed(Bytes(65'537, 3))}; }, "none"},
      {"a hello instead",
       [](const auto&) {
         return std::vector<Bytes>{framed(seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Hello{filled(1), {"a"}}}))};
       },
       "none"},
      {"a tag 0 message",
       [](const auto&) {
         return std::vector<Bytes>{framed(seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Opaque0{filled(1)}}))};
       },
       "none"},
      {"tags made in the acceptor's role",
       [](const auto& c) { return std::vector<Bytes>{framed(proofs_msg(seedproofx::make_proofs(c[0], SeedProofRole::Acceptor)))}; },
       "none"},
      {"valid tag with another epoch",
       [&](const auto& c) {
         auto e = entries(c);
         e[0].epoch += 1;
         return std::vector<Bytes>{framed(proofs_msg(e))};
       },
       "none"},
      {"control: honest proofs", honest(SeedProofRole::Dialer), "{a}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [d, a] = run(scripted_dialer({"a"}, held, r.send), real(SeedProofRole::Acceptor, held));
    // The dialer's log is printed on failure to show where the acceptor stopped.
    EXPECT_EQ(a, r.expected) << d;
  }
}

TEST_F(SeedProofExchange, FramesOfOneAndMaxBytesAreRead) {
  // Sends frames of exactly 1 and SEED_PROOF_MAX_FRAME bytes, then a bare header with length 0.
  auto [d, a] = run(
      [](quic::Connection c) -> Task<std::string> {
        auto bi = co_await c.open_bi();
        if (!bi) co_return "open failed";
        for (std::size_t n : {std::size_t{1}, SEED_PROOF_MAX_FRAME}) {
          Bytes body(n, 7);
          (void)co_await seedproofx::write_msg(bi->send, body);
        }
        (void)co_await bi->send.write_all(framed({}, 0));
        co_await seedproofx::finish_send(bi->send);
        co_return "sent";
      },
      [](quic::Connection c) -> Task<std::string> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return "accept failed";
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
          auto body = co_await seedproofx::read_msg(bi->recv, SEED_PROOF_MAX_FRAME);
          got.push_back(body ? std::to_string(body->size()) : "none");
        }
        co_return fmt::format("{}", fmt::join(got, ","));
      });
  EXPECT_EQ(d, "sent");
  // Both sizes are read in full, which fixes SEED_PROOF_MAX_FRAME at 65536 here; the zero-length
  // frame reads as none.
  EXPECT_EQ(a, "1,65536,none");
}

TEST_F(SeedProofExchange, RemoteIdIsTheAcceptorsKeyInTheDialersContexts) {
  // Keys placed by role: a dialer that swapped them would be rejected.
  std::vector<SubnetMembership> held{membership("a", 1, 1)};
  auto [d, a] = run(scripted_dialer({"a"}, held,
                                    [](const std::vector<CommonSubnet>& c) {
                                      // Only the current context is swapped, so the dialer's tag
                                      // is computed with the acceptor's key in the dialer position
                                      // and cannot match.
                                      auto swapped = c[0];
                                      std::swap(swapped.current.dialer_key, swapped.current.acceptor_key);
                                      return std::vector<Bytes>{
                                          framed(proofs_msg(seedproofx::make_proofs(swapped, SeedProofRole::Dialer)))};
                                    }),
                    real(SeedProofRole::Acceptor, held));
  EXPECT_EQ(a, "none") << d;
}

// Names "s000", "s001" and so on, padded to three digits, so byte order equals numeric order for
// up to 1000 names.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("s{:03}", i));
  return out;
}

// Every name at seed 1 and epoch 1, so any two holders of a name agree on it.
std::vector<SubnetMembership> holding(const std::vector<std::string>& names) {
  std::vector<SubnetMembership> out;
  for (const auto& n : names) out.push_back(membership(n, 1, 1));
  return out;
}

// Counts Proofs lines in a scripted acceptor's log. The log starts with its Hello entry, so every
// Proofs line is preceded by "; ".
std::size_t proofs_in(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("; proofs "); at != std::string::npos; at = log.find("; proofs ", at + 1)) ++n;
  return n;
}

// The acceptor's list is sorted by the bytes of the names, each once, and at
// most MAX_PROOFS_PER_EXCHANGE long; a dialer refuses any other list before
// it builds a proof context, and sends no Proofs.
TEST_F(SeedProofExchange, DialerRefusesAHelloThatIsNotSortedDistinctAndWithinTheCap) {
  struct Row {
    const char* name;
    std::vector<std::string> hello;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"sorted, distinct", {"a", "b"}, true},
      {"one name", {"a"}, true},
      {"out of order", {"b", "a"}, false},
      {"a name twice", {"a", "a"}, false},
      {"a name twice, apart", {"a", "b", "a"}, false},
      {"bytes, not letters: upper case first, then multi-byte", {"Z", "a", "\xc3\xa9"}, true},
      {"multi-byte before ASCII", {"\xc3\xa9", "a"}, false},
      {"a prefix first", {"a", "ab"}, true},
      {"a prefix last", {"ab", "a"}, false},
      {"one name, 13,000 times in 64 KiB", std::vector<std::string>(13'000, "a"), false},
      {"cap - 1", numbered(MAX_PROOFS_PER_EXCHANGE - 1), true},
      {"cap", numbered(MAX_PROOFS_PER_EXCHANGE), true},
      {"cap + 1", numbered(MAX_PROOFS_PER_EXCHANGE + 1), false},
  };
  // The dialer holds every name any row uses, so a refusal can only come from order, repetition or
  // the cap, never from an unheld name.
  auto held_names = numbered(MAX_PROOFS_PER_EXCHANGE + 1);
  for (const char* extra : {"a", "b", "ab", "Z", "\xc3\xa9"}) held_names.emplace_back(extra);
  const auto held = holding(held_names);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Accepted rows list each name once, so the dialer's result is the set of the Hello's names.
    NameSet distinct(r.hello.begin(), r.hello.end());
    auto [d, a] = run(real(SeedProofRole::Dialer, held), scripted_acceptor(r.hello, held, honest(SeedProofRole::Acceptor)));
    if (r.accepted) {
      EXPECT_EQ(d, show(distinct));
      // The dialer sends exactly one Proofs per listed name.
      EXPECT_EQ(proofs_in(a), r.hello.size());
    } else {
      EXPECT_EQ(d, "none");
      EXPECT_EQ(proofs_in(a), 0u);
      EXPECT_TRUE(a.ends_with("; no proofs; eof")) << a;  // the dialer finished its side
    }
  }
}

// Two of our brokers always agree: an acceptor with more common subnets than
// the cap lists only the first MAX_PROOFS_PER_EXCHANGE, by their bytes.
TEST_F(SeedProofExchange, AcceptorListsAtMostTheCapOfCommonNames) {
  // 66 common names, held by the dialer in reverse order; the acceptor must list only s000 to
  // s063.
  auto names = numbered(MAX_PROOFS_PER_EXCHANGE + 2);
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  auto first = numbered(MAX_PROOFS_PER_EXCHANGE);
  NameSet expected(first.begin(), first.end());
  auto [d, a] = run(real(SeedProofRole::Dialer, holding(reversed)), real(SeedProofRole::Acceptor, holding(names)));
  EXPECT_EQ(d, show(expected));
  EXPECT_EQ(a, show(expected));
  auto [d2, a2] = run(scripted_dialer(reversed, holding(names), honest(SeedProofRole::Dialer)),
                      real(SeedProofRole::Acceptor, holding(names)));
  // The acceptor's Hello begins with exactly the first 64 names in byte order.
  EXPECT_TRUE(d2.starts_with(fmt::format("hello [{}]", fmt::join(first, ",")))) << d2;
  EXPECT_EQ(a2, show(expected));
}

// The acceptor role ends with none once its bound has passed, whichever
// step a silent dialer leaves it in; an exchange within the bound is not
// cut. (Without the bound these acceptors would wait as long as the
// connection stays open.)
TEST_F(SeedProofExchange, AcceptorGivesUpOnASilentDialerAfterItsBound) {
  // A 300 ms acceptor bound, short next to the 20-second outer bound of run().
  constexpr auto kBound = std::chrono::milliseconds(300);
  std::vector<SubnetMembership> held{membership("a", 1, 1)};
  struct Row {
    const char* name;
    Side dialer;
    std::string acceptor;
  };
  const Row rows[] = {
      {"opens no stream", [](quic::Connection) -> Task<std::string> { co_return "silent"; }, "none"},
      {"sends half a frame length",
       [](quic::Connection c) -> Task<std::string> {
         // Opens the stream and writes half of a 4-byte length, then returns without finishing, so
         // the acceptor is left partway through reading a frame length.
         auto bi = co_await c.open_bi();
         if (!bi) co_return "open failed";
         Bytes half{0, 0};
         (void)co_await bi->send.write_all(half);
         co_return "half";
       },
       "none"},
      {"stops after the Hellos", scripted_dialer({"a"}, held, [](const auto&) { return std::vector<Bytes>{}; }), "none"},
      {"control: an honest dialer", real(SeedProofRole::Dialer, held), "{a}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row runs the real acceptor under the short bound; the dialer's text is printed on
    // failure.
    auto [d, a] = run(r.dialer, real(SeedProofRole::Acceptor, held, std::nullopt, kBound));
    EXPECT_EQ(a, r.acceptor) << d;
  }
}

}  // namespace
}  // namespace qel
