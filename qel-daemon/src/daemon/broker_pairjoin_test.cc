// "pair-join" through a broker bound with a network host, against scripted
// seed holders on loopback: what a join writes to subnet.json, roster.json
// and peer-addrs.json, every outcome class of a failed join, and the meet
// when no address is given.
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/nethost.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/net_harness.h"
#include "net/endpoint.h"
#include "net/pairing/testing/frames.h"
#include "net/pairing/testing/holder_service.h"
#include "net/pairing/testing/meet_service.h"
#include "net/pairing/testing/sntp_responder.h"
#include "net/pairing/wire.h"
#include "store/atomic.h"
#include "store/peeraddrs.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/testing/scratch.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using pairing::testing::HolderScript;
using pairing::testing::HolderService;
using pairing::testing::HolderStep;
using pairing::testing::MeetService;
using testing::BrokerTest;
using testing::RawClient;
using testing::b64;
using testing::unb64;
using testing::start_broker;

// The ceremony clock of these tests: a fixed time, no SNTP.
constexpr std::uint64_t kNow = 1'700'000'010;  // window 56'666'667
// kNow is exactly the first second of its 30-second step (56'666'667 × 30 = 1'700'000'010). The
// meet and retry tests rely on this index, using kWindow - 1 as the step that has just ended and
// kWindow + 1 as the next one.
constexpr std::uint64_t kWindow = kNow / 30;
// Joins send this code by default and succeed against a default HolderScript; the wrong-code tests
// send "111111" instead.
constexpr std::string_view kCode = "482913";

// Gives the lower-case hex form, so a script's seed can be compared with the seed_hex string read
// back from subnet.json.
std::string seed_hex(const TotpSeed& s) { return identity::hex_lower(s); }

class PairJoinBrokerTest : public BrokerTest {
 protected:
  // Removing the identity folder makes every test start without subnet.json, roster.json and
  // peer-addrs.json, which stores_untouched depends on; the endpoints folder is removed too.
  void SetUp() override {
    BrokerTest::SetUp();
    home_ = perch::home_dir();
    std::filesystem::remove_all(home_ / "identity");
    std::filesystem::remove_all(home_ / "endpoints");
  }

  // The short delays keep the rotation retry, meet retries and meet deadline within a test's time;
  // clock points at the fixed clock_, and notices are collected under notices_mu_ because the
  // callback and notices() are guarded as running concurrently.
  pairhost::JoinOptions options() {
    pairhost::JoinOptions o;
    o.ceremony_timeout = 10s;
    o.rotation_retry_delay = 10ms;
    o.meet_retry_delay = 10ms;
    o.meet_deadline = 500ms;
    o.meet.probe_timeout = 300ms;
    o.clock = &clock_;
    o.notice = [this](const std::string& line) {
      std::lock_guard lock(notices_mu_);
      notices_.push_back(line);
    };
    return o;
  }
  // Returns a copy taken under the lock, so callers read it without holding notices_mu_.
  std::vector<std::string> notices() {
    std::lock_guard lock(notices_mu_);
    return notices_;
  }

  // A broker with a host whose endpoint shares the same-host directory.
  RawClient start(pairhost::JoinOptions o,
                  std::chrono::milliseconds handshake_timeout = quic::DEFAULT_HANDSHAKE_TIMEOUT) {
    // A fresh secret key per broker gives the joining host its own endpoint id each test; the
    // same-host directory is shared with the holder and meet services so addresses resolve between
    // them.
    NetHostConfig config(identity::generate_secret_key());
    config.directory = endpoint::same_host_directory();
    config.handshake_timeout = handshake_timeout;
    config.pair_join = std::move(o);
    auto built = NetHost::build(std::move(config));
    EXPECT_TRUE(built.has_value());
    host_ = *built;
    // The broker is bound to host_, and the returned client talks to it under name_.
    broker_ = start_broker(name_, root_ / "home" / "daemon-effects.log", host_);
    return RawClient::connect(name_);
  }

  // The holder runs on holder_rt_, a runtime apart from the broker's host, and publishes in the
  // same same-host directory.
  std::unique_ptr<HolderService> holder(std::vector<HolderScript> scripts) {
    return std::make_unique<HolderService>(holder_rt_.executor(), endpoint::same_host_directory(), std::move(scripts));
  }

  // Without an address the request carries no responder_addr, so the broker must find the holder
  // through the meet; the reply is read with next_other.
  static Envelope join(RawClient& c, const std::optional<quic::EndpointAddr>& to, std::string code = std::string(kCode)) {
    Json req{{"subnet", "home"}, {"code", std::move(code)}};
    if (to) req["responder_addr"] = quic::to_json(*to);
    c.send("pair-join", req);
    return c.next_other();
  }

  // True only when none of the three stores exist, which after SetUp means the join wrote nothing.
  bool stores_untouched() const {
    return !std::filesystem::exists(home_ / "identity" / "subnet.json") &&
           !std::filesystem::exists(home_ / "identity" / "roster.json") &&
           !std::filesystem::exists(home_ / "identity" / "peer-addrs.json");
  }

  std::filesystem::path home_;
  // With the server list empty, only system_secs remains as a source, and it always returns kNow.
  static ntp::NtpSources fixed_clock() {
    ntp::NtpSources s;
    s.default_servers.clear();
    s.system_secs = [] { return kNow; };
    return s;
  }
  // Declared before host_ and broker_, so it is destroyed after them and the pointer handed out by
  // options() stays valid while the broker runs.
  ntp::NtpCache clock_{fixed_clock()};
  std::mutex notices_mu_;
  std::vector<std::string> notices_;
  quic::Runtime holder_rt_;  // the seed holder's side
  std::shared_ptr<NetHost> host_;
  BrokerPtr broker_;
};

TEST_F(PairJoinBrokerTest, JoinWithAnAddressWritesSeedRosterAndPeerAddress) {
  // Another subnet already held, and an identity epoch: the own entries of
  // both subnets carry the same last_seen and lease epoch.
  SubnetStore before;
  // Only the presence of "work" afterwards is checked, not this seed.
  const std::array<std::uint8_t, SEED_LEN> other_seed{9};
  ASSERT_TRUE(before.create("work", other_seed, 3).has_value());
  ASSERT_TRUE(before.save().has_value());
  testing::write_all(home_ / "identity" / "epoch", "5");

  HolderScript script;
  // The peer's key is "cd" plus 62 zeros (64 hex characters), and its subnet field is empty; the
  // find("home", ...) below shows the join files it under "home".
  RosterEntry peer{"cd" + std::string(62, '0'), "", "laptop", "mid", std::nullopt, "1699999999", 2};
  script.roster = RosterSnapshot{{peer}, {}};
  auto h = holder({script});
  auto c = start(options());

  auto reply = join(c, h->addr());
  ASSERT_EQ(reply.kind, "pair-joined");
  EXPECT_EQ(reply.payload, (Json{{"ok", true}, {"detail", "joined subnet 'home'"}}));

  const auto subnets = SubnetStore::load();
  const auto* rec = subnets.find("home");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed_hex, seed_hex(script.seed));
  // The record's epoch is checked as 7; the value written for "work" was 3 and the epoch file
  // holds 5.
  EXPECT_EQ(rec->epoch, 7u);
  ASSERT_NE(subnets.find("work"), nullptr);

  const auto holder_hex = h->id().to_hex();
  const auto own_hex = host_->endpoint_id_hex();
  const Json holder_addr = quic::to_json(h->addr());
  const auto roster = RosterStore::load();
  auto find = [&](std::string_view subnet, std::string_view key) -> const RosterEntry* {
    for (const auto& m : roster.members)
      if (m.subnet == subnet && m.pubkey_hex == key) return &m;
    return nullptr;
  };
  const auto* he = find("home", holder_hex);
  ASSERT_NE(he, nullptr);
  // The holder's own entry takes the address it was reached at, an empty label, last_seen as the
  // decimal kNow and lease epoch 0.
  EXPECT_EQ(*he, (RosterEntry{holder_hex, "home", "", "", holder_addr, std::to_string(kNow), 0}));
  const auto* pe = find("home", peer.pubkey_hex);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->label, "laptop");
  const auto* own_home = find("home", own_hex);
  const auto* own_work = find("work", own_hex);
  ASSERT_NE(own_home, nullptr);
  ASSERT_NE(own_work, nullptr);
  // Both own entries, including the one for the already-held "work", carry kNow as last_seen and
  // lease epoch 5 from the identity epoch file.
  EXPECT_EQ(own_home->last_seen, std::to_string(kNow));
  EXPECT_EQ(own_home->last_seen, own_work->last_seen);
  EXPECT_EQ(own_home->lease_epoch, 5u);
  EXPECT_EQ(own_work->lease_epoch, 5u);
  EXPECT_FALSE(own_home->address.has_value());
  // The own label is the machine name, or empty when there is none.
  EXPECT_EQ(own_home->label, peeraddrs::machine_name().value_or(""));

  const auto addrs = PeerAddrStore::load_from(peeraddrs::path());
  // Only the holder is seeded here; the roster peer had no address, so it gets no entry.
  EXPECT_EQ(addrs.addrs, (std::map<std::string, Json>{{holder_hex, holder_addr}}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(PairJoinBrokerTest, WithoutAnAddressTheMeetFindsTheHolderAtTheNextWindow) {
  // The meet answers only for window kWindow + 1 while the clock stays at kWindow, so the join
  // succeeds only by also trying the following window; exactly one probe reaches the meet.
  auto h = holder({HolderScript{}});
  MeetService meet(holder_rt_.executor(), endpoint::same_host_directory(), "home", kWindow + 1,
                   MeetService::address(h->addr()));
  auto c = start(options());
  auto reply = join(c, std::nullopt);
  EXPECT_EQ(reply.payload, (Json{{"ok", true}, {"detail", "joined subnet 'home'"}}));
  EXPECT_EQ(meet.probes(), 1);
  EXPECT_EQ(h->connections(), 1);
}

TEST_F(PairJoinBrokerTest, DeadAddressIsNoSeedHolderWithoutAMeet) {
  auto h = holder({HolderScript{}});
  // A meet for the current window points at a live holder, yet the failed connect to the given
  // address must not fall back to it: probes stay 0.
  MeetService meet(holder_rt_.executor(), endpoint::same_host_directory(), "home", kWindow,
                   MeetService::address(h->addr()));
  auto c = start(options());
  // An id nobody has published, and no transport address.
  const quic::EndpointAddr dead{quic::EndpointId{quic::public_key_of(quic::generate_secret())}, {}};
  auto reply = join(c, dead);
  ASSERT_EQ(reply.kind, "pair-joined");
  EXPECT_EQ(reply.payload["ok"], false);
  EXPECT_EQ(reply.payload["class"], "no-seed-holder");
  EXPECT_TRUE(reply.payload["detail"].get<std::string>().starts_with("no seed-holder found: connect failed: "))
      << reply.payload.dump();
  EXPECT_FALSE(reply.payload.contains("retry_after_secs"));
  EXPECT_EQ(meet.probes(), 0);
  EXPECT_TRUE(stores_untouched());
}

TEST_F(PairJoinBrokerTest, NoHolderAnywhereEndsAtTheMeetDeadline) {
  // No holder and no meet: the join keeps probing until meet_deadline (500ms) and then reports
  // no-seed-holder.
  auto c = start(options());
  auto reply = join(c, std::nullopt);
  EXPECT_EQ(reply.payload["class"], "no-seed-holder");
  const auto detail = reply.payload["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("no seed-holder found: rendezvous meet")) << detail;
  EXPECT_TRUE(stores_untouched());
}

// Each row answers Hello with a refusal in place of Announce. Only the rate-limited abort adds
// retry_after_secs; the busy abort also carries 45, yet its reply has none.
TEST_F(PairJoinBrokerTest, EveryRefusalHasItsClass) {
  struct Row {
    const char* name;
    Bytes answer;  // in place of Announce
    Json reply;
  };
  const Row rows[] = {
      {"abort 2 with 45", wire::encode_abort(ABORT_RATE_LIMITED, 45),
       Json{{"ok", false}, {"class", "rate-limited"}, {"retry_after_secs", 45}, {"detail", "rate-limited \u2014 retry in 45s"}}},
      {"abort 1", wire::encode_abort(ABORT_BUSY, 45),
       Json{{"ok", false}, {"class", "rate-limited"}, {"detail", "responder busy with another ceremony"}}},
      {"abort 3", wire::encode_abort(ABORT_STEP_REJECTED, 0),
       Json{{"ok", false}, {"class", "clock-skew"}, {"detail", "TOTP step rejected \u2014 check this machine's clock"}}},
      {"abort 4", wire::encode_abort(ABORT_UNKNOWN_SUBNET, 0),
       Json{{"ok", false}, {"class", "unknown-subnet"}, {"detail", "responder holds no subnet 'home'"}}},
      {"a protocol failure", pairing::testing::encode_done(1),
       Json{{"ok", false}, {"class", "other"}, {"detail", "expected Announce, got Done"}}},
  };
  auto c = start(options());
  // One broker serves every row, each against a fresh holder; one connection per holder shows that
  // no refusal class triggers the rotation retry.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HolderScript script;
    script.replace = std::pair{HolderStep::Hello, r.answer};
    auto h = holder({script});
    auto reply = join(c, h->addr());
    EXPECT_EQ(reply.kind, "pair-joined");
    EXPECT_EQ(reply.payload, r.reply);
    EXPECT_EQ(h->connections(), 1);  // no retry
  }
  EXPECT_TRUE(stores_untouched());
}

TEST_F(PairJoinBrokerTest, CodeOfThePreviousStepIsAcceptedOnTheRetryWithItsNotice) {
  HolderScript script;
  // The holder showed the code in the step that has just ended.
  script.code_for_step = [](std::uint64_t step) { return step == kWindow - 1 ? std::string(kCode) : "000000"; };
  auto h = holder({script});
  auto c = start(options());
  auto reply = join(c, h->addr());
  EXPECT_EQ(reply.payload, (Json{{"ok", true}, {"detail", "joined subnet 'home'"}}));
  EXPECT_EQ(h->connections(), 2);
  EXPECT_EQ(notices(), std::vector<std::string>{std::string(pairhost::ROTATED_NOTICE)});
  ASSERT_NE(SubnetStore::load().find("home"), nullptr);
}

TEST_F(PairJoinBrokerTest, WrongCodeTwiceIsWrongCodeAndTouchesNoStore) {
  auto h = holder({HolderScript{}});
  auto c = start(options());
  // Both the current-step attempt and the previous-step retry fail, so the holder sees two
  // connections and no rotation notice is given.
  auto reply = join(c, h->addr(), "111111");
  EXPECT_EQ(reply.payload, (Json{{"ok", false}, {"class", "wrong-code"}, {"detail", "pairing confirmation failed (wrong code?)"}}));
  EXPECT_EQ(h->connections(), 2);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(stores_untouched());
}

TEST_F(PairJoinBrokerTest, WrongCodeThenAnUnreachableHolderIsStillWrongCode) {
  auto h = holder({HolderScript{}});
  auto o = options();
  // The 500ms retry delay leaves time to destroy the holder before the retry connects, and the 1s
  // handshake limit bounds that failing connect.
  o.rotation_retry_delay = 500ms;
  // The retry's connect to the vanished holder ends at the handshake limit.
  auto c = start(o, 1s);
  // The first attempt fails its confirmation; the holder is gone for the retry.
  auto reply = [&] {
    Json req{{"subnet", "home"}, {"code", "111111"}, {"responder_addr", quic::to_json(h->addr())}};
    c.send("pair-join", req);
    // Waits until the holder has logged the first attempt, then drops it; the class must stay
    // wrong-code rather than become the retry's connect failure.
    EXPECT_TRUE(testing::eventually([&] { return !h->logs().empty(); }));
    h.reset();
    return c.next_other();
  }();
  EXPECT_EQ(reply.payload["class"], "wrong-code");
  EXPECT_TRUE(stores_untouched());
}

TEST_F(PairJoinBrokerTest, SilentHolderEndsAtTheCeremonyLimit) {
  HolderScript script;
  script.silent = true;
  auto h = holder({script});
  auto o = options();
  // The holder never answers, so the join ends only at this 1s limit, named in the detail text.
  o.ceremony_timeout = 1s;
  auto c = start(o);
  auto reply = join(c, h->addr());
  EXPECT_EQ(reply.payload,
            (Json{{"ok", false}, {"class", "other"}, {"detail", "ceremony exceeded 1s"}}));
  EXPECT_EQ(h->connections(), 1);
  EXPECT_TRUE(stores_untouched());
}

TEST_F(PairJoinBrokerTest, UnwritableStoreGivesItsTextAndLeavesTheOthersAlone) {
  // A file where the identity folder must be.
  testing::write_all(home_ / "identity", "not a folder");
  auto h = holder({HolderScript{}});
  auto c = start(options());
  auto reply = join(c, h->addr());
  EXPECT_EQ(reply.payload["class"], "other");
  EXPECT_TRUE(reply.payload["detail"].get<std::string>().starts_with("seed save: "))
      << reply.payload.dump();
  EXPECT_EQ(testing::read_all(home_ / "identity"), "not a folder");
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].starts_with("PEER_ADDR_SEED_FAIL:" + h->id().to_hex() + ": ")) << n[0];
  std::filesystem::remove(home_ / "identity");
}

TEST_F(PairJoinBrokerTest, UnwritableRosterGivesItsTextAfterTheSeedAndPeerAddressAreSaved) {
  // A roster already held, and a folder where its replacement is first
  // written: only the roster save fails, after subnet.json and
  // peer-addrs.json have been written.
  RosterStore before;
  (void)before.upsert(RosterEntry{"ab" + std::string(62, '0'), "work", "desk", "mid", std::nullopt,
                                  "1699999999", 1});
  ASSERT_TRUE(before.save().has_value());
  const auto roster_path = home_ / "identity" / "roster.json";
  const auto roster_text = testing::read_all(roster_path);
  // A directory at the atomic write's temp path, with a child so it is not empty, blocks only the
  // roster's replacement. The detail names that path, and the old roster text survives.
  const auto blocker = atomic::temp_path(roster_path);
  std::filesystem::create_directories(blocker / "in-the-way");
  auto h = holder({HolderScript{}});
  auto c = start(options());
  auto reply = join(c, h->addr());
  EXPECT_EQ(reply.payload["ok"], false);
  EXPECT_EQ(reply.payload["class"], "other");
  const auto detail = reply.payload["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("roster save: ")) << detail;
  EXPECT_NE(detail.find(blocker.filename().string()), std::string::npos) << detail;
  EXPECT_EQ(testing::read_all(roster_path), roster_text);
  // Subnet.json and peer-addrs.json were written before the roster save failed, and their writes
  // are kept.
  ASSERT_NE(SubnetStore::load().find("home"), nullptr);
  EXPECT_TRUE(PeerAddrStore::load_from(peeraddrs::path()).addrs.contains(h->id().to_hex()));
  EXPECT_TRUE(notices().empty());
  std::filesystem::remove_all(blocker);
}

TEST_F(PairJoinBrokerTest, TwoJoinsAtOnceKeepBothSubnets) {
  auto h = holder({HolderScript{}});
  auto c = start(options());
  auto c2 = RawClient::connect(name_);
  Json a{{"subnet", "home"},
         {"code", std::string(kCode)},
         {"responder_addr", quic::to_json(h->addr())}};
  Json b{{"subnet", "work"},
         {"code", std::string(kCode)},
         {"responder_addr", quic::to_json(h->addr())}};
  // Both joins run at once against the same holder; both subnets must survive in subnet.json, and
  // the own key must appear once per subnet (two entries), so neither save overwrote the other.
  c.send("pair-join", a);
  c2.send("pair-join", b);
  EXPECT_EQ(c.next_other().payload["ok"], true);
  EXPECT_EQ(c2.next_other().payload["ok"], true);
  const auto subnets = SubnetStore::load();
  EXPECT_NE(subnets.find("home"), nullptr);
  EXPECT_NE(subnets.find("work"), nullptr);
  const auto own = host_->endpoint_id_hex();
  int own_entries = 0;
  for (const auto& m : RosterStore::load().members) own_entries += m.pubkey_hex == own;
  EXPECT_EQ(own_entries, 2);
}

TEST_F(PairJoinBrokerTest,
       AStreamBetweenTwoBrokersKeepsFlowingWhileAJoinWaitsOnASilentSntpResponder) {
  // The join's clock asks a server that stays silent until the test lets it
  // answer.
  pairing::testing::HeldSntpResponder sntp;
  auto sources = fixed_clock();
  // The held responder is the only server; the 30s timeout keeps the join waiting on it, and
  // server_env yields null so no environment setting replaces it.
  sources.default_servers = {sntp.addr()};
  sources.timeout = 30s;
  sources.server_env = [] { return static_cast<const char*>(nullptr); };
  ntp::NtpCache held_clock(std::move(sources));
  auto o = options();
  o.clock = &held_clock;
  auto h = holder({HolderScript{}});
  auto joiner = start(o);
  auto peer = testing::make_host();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(start_broker(name_ + "b", root_ / "home" / "b.log", peer));

  // The join reaches the holder, then waits on the clock.
  joiner.send("pair-join", Json{{"subnet", "home"},
                                {"code", std::string(kCode)},
                                {"responder_addr", quic::to_json(h->addr())}});
  // The request has reached the responder, so the join is now blocked on the clock.
  ASSERT_TRUE(sntp.wait_request(20'000));

  // Meanwhile a stream runs from the joining broker's host to another broker.
  auto a = RawClient::connect(name_);
  // The dial goes from the joining broker's host, the same one the pending join uses.
  a.send("net-dial", Json{{"addr", peer->endpoint_addr()}});
  const auto conn = a.expect("net-dialed").payload["conn_id"].get<std::uint64_t>();
  a.send("net-stream-open", Json{{"conn_id", conn}});
  const auto out = a.expect("net-stream-opened").payload["stream_id"].get<std::uint64_t>();
  a.send("net-stream-send", Json{{"stream_id", out}, {"data_b64", b64("while ")}, {"op_id", 1}});
  EXPECT_EQ(a.expect("net-sent").payload["applied_now"], true);
  auto b = RawClient::connect(name_ + "b");
  std::optional<std::uint64_t> in;
  ASSERT_TRUE(testing::eventually([&] {
    b.send("net-streams");
    // Held in a variable: a range-for over a member of the temporary reply
    // would walk freed memory.
    const auto reply = b.expect("net-streams-reply");
    // Keeps the last listed stream id; the loop retries until the peer broker lists one.
    for (const auto& s : reply.payload["streams"]) in = s["stream_id"].get<std::uint64_t>();
    return in.has_value();
  }));
  // Subscribing from seq 0 also replays "while ", which was sent before the subscription.
  b.send("net-stream-subscribe", Json{{"stream_id", *in}, {"from_seq", 0}});
  a.send("net-stream-send",
         Json{{"stream_id", out}, {"data_b64", b64("joining")}, {"finish", true}, {"op_id", 2}});
  EXPECT_EQ(a.expect("net-sent").payload["applied_now"], true);
  std::string got;
  auto env = b.next_other();
  // Data frames are appended in order until the first other kind, which must be the eof sent by
  // finish.
  for (; env.kind == "net-stream-data"; env = b.next_other())
    got += unb64(env.payload["data_b64"].get<std::string>());
  EXPECT_EQ(env.kind, "net-stream-eof");
  EXPECT_EQ(got, "while joining");

  // The join was waiting all along; once the clock answers it completes.
  EXPECT_TRUE(joiner.others.empty());
  char probe;
  // MSG_PEEK leaves any byte in place, and MSG_DONTWAIT makes an empty socket return -1 rather
  // than block; a closed socket would return 0, so a result below 0 also rules that out.
  EXPECT_LT(::recv(joiner.stream().fd(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), 0);
  // Adding NTP_UNIX_DELTA turns kNow into NTP-era seconds, so the answer agrees with the fixed
  // clock and the join can complete with kCode.
  sntp.answer(static_cast<std::uint32_t>(kNow + ntp::NTP_UNIX_DELTA));
  EXPECT_EQ(joiner.next_other().payload, (Json{{"ok", true}, {"detail", "joined subnet 'home'"}}));
}

}  // namespace
}  // namespace qel
