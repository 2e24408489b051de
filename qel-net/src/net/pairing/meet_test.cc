// The meet on loopback: a joiner whose endpoint shares the same-host
// directory with a seed holder's meet service finds the holder by subnet
// name and window alone, and every way a probe can fail has its text.
#include "net/pairing/meet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/pairing/testing/meet_service.h"
#include "proto/testing/eventually.h"
#include "store/testing/scratch.h"

namespace qel::pairing {
namespace {

using namespace std::chrono_literals;
using meet::MeetError;
using testing::MeetService;
using ::qel::testing::eventually;

// The two factories give different prefixes. A net error's own text ("connect failed: no route")
// follows "rendezvous meet: ", while protocol text follows "rendezvous meet protocol error: ".
TEST(MeetError, DisplaysItsTwoForms) {
  EXPECT_EQ(MeetError::net(NetError::connect("no route")).text(), "rendezvous meet: connect failed: no route");
  EXPECT_EQ(MeetError::net(NetError::connect("no route")).kind(), MeetError::Kind::Net);
  EXPECT_EQ(MeetError::protocol("meet probe timed out").text(),
            "rendezvous meet protocol error: meet probe timed out");
  EXPECT_EQ(MeetError::protocol("x").kind(), MeetError::Kind::Protocol);
}

// Pins the values that a joiner and a seed holder must share: both ALPN strings, the single probe
// byte, the 7 s probe bound and the 4096-byte reply limit.
TEST(Meet, AlpnsAndConstants) {
  EXPECT_EQ(PAIR_ALPN, "qel-core/pair/0");
  EXPECT_EQ(MEET_ALPN, "qel-core/pair-meet/0");
  EXPECT_EQ(meet::MEET_PROBE_TIMEOUT, 7s);
  EXPECT_EQ(meet::MEET_PROBE_BYTE, 0x01);
  EXPECT_EQ(meet::MAX_MEET_REPLY, 4096u);
}

TEST(RendezvousId, SameNameAndWindowGiveTheSameIdAndAnyChangeAnother) {
  // Returns the id as hex, or records a failure and returns an empty string, so the comparisons
  // below still run when the derivation fails.
  const auto id = [](std::string_view subnet, std::uint64_t w) {
    auto got = meet::rendezvous_endpoint_id(rendezvous::digest(subnet, w));
    EXPECT_TRUE(got.has_value());
    return got ? got->to_hex() : std::string();
  };
  EXPECT_EQ(id("home", 100), id("home", 100));
  // A one-letter change in the subnet name, or the next window, must each give another id.
  EXPECT_NE(id("home", 100), id("hone", 100));
  EXPECT_NE(id("home", 100), id("home", 101));
  // The id is the public key of the derived secret.
  const auto key = meet::rendezvous_id(rendezvous::digest("home", 100));
  // Ties the two derivations together: the hex of the public key of rendezvous_id's secret equals
  // the hex of rendezvous_endpoint_id.
  EXPECT_EQ(identity::public_key_hex(identity::public_key_of(key)), id("home", 100));
}

TEST(MeetReply, LengthWordIsCheckedBeforeAnythingIsRead) {
  struct Row {
    const char* name;
    std::array<std::uint8_t, 4> word;
    std::optional<std::uint32_t> len;
    const char* text;
  };
  // The rows straddle the limit: big-endian 0x00001000 is 4096 and passes, and 0x00001001 is 4097
  // and is refused. A zero length passes here, and the empty body is then refused by decode_addr.
  const Row rows[] = {
      {"zero", {0, 0, 0, 0}, 0, ""},
      {"largest accepted", {0, 0, 0x10, 0x00}, 4096, ""},
      {"one past", {0, 0, 0x10, 0x01}, std::nullopt, "meet reply too large: 4097"},
      {"huge", {0xff, 0xff, 0xff, 0xff}, std::nullopt, "meet reply too large: 4294967295"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = meet::reply_len(r.word);
    if (r.len) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *r.len);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), MeetError::protocol(r.text));
    }
  }
}

TEST(MeetReply, BodyMustBeOneEndpointAddress) {
  // 64 hex characters, the form that to_hex gives back for the decoded id.
  const std::string id(64, 'a');
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto ok = meet::decode_addr(bytes(R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:9"}]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->id.to_hex(), id);
  ASSERT_EQ(ok->addrs.size(), 1u);

  // Empty, cut-off, id-less, non-object and non-hex inputs must all be Protocol errors. Only the
  // "decode addr: " prefix is compared, because the rest varies with the input.
  for (std::string_view bad : {"", "{", R"({"addrs":[]})", "[1,2]", R"({"id":"zz","addrs":[]})"}) {
    SCOPED_TRACE(bad);
    auto got = meet::decode_addr(bytes(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), MeetError::Kind::Protocol);
    EXPECT_EQ(got.error().detail().rfind("decode addr: ", 0), 0u) << got.error().detail();
  }
  // 200 opening brackets go past the decoder's nesting bound, so this error text is compared in
  // full.
  std::string deep(200, '[');
  auto nested = meet::decode_addr(bytes(deep));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().detail(), "decode addr: nested deeper than 128 levels");
}

// A joiner endpoint and seed holders on one runtime, all in one private
// same-host directory.
class MeetTest : public ::testing::Test {
 protected:
  // Every endpoint and service uses dir_, a same-host directory rooted in this test's scratch
  // directory, so ids are looked up only among this fixture's endpoints.
  MeetTest() : dir_(endpoint::same_host_directory(home_.path())) {}

  quic::Endpoint bind(std::vector<std::string> alpns) {
    quic::EndpointConfig cfg;
    cfg.secret = quic::generate_secret();
    cfg.alpns = std::move(alpns);
    cfg.directory = dir_;
    auto ep = quic::Endpoint::bind(rt_.executor(), std::move(cfg));
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }
  // A meet service for subnet "home" under one window's id, answering each probe with `reply`.
  std::unique_ptr<MeetService> service(std::uint64_t window, MeetService::Reply reply) {
    return std::make_unique<MeetService>(rt_.executor(), dir_, kSubnet, window, std::move(reply));
  }
  std::expected<quic::EndpointAddr, MeetError> probe(const quic::EndpointId& id,
                                                     std::chrono::steady_clock::duration limit = 5s) {
    // probe_task takes the endpoint by value, so the joiner is handed over as a copy.
    return rt_.block_on(meet::probe_task(joiner_, id, limit));
  }
  static constexpr std::string_view kSubnet = "home";
  ::qel::testing::ScratchDir home_;
  quic::DirectoryConfig dir_;
  quic::Runtime rt_;
  // These default initialisers call bind, which reads rt_ and dir_. Members are built in
  // declaration order, so those two must stay declared above.
  quic::Endpoint joiner_ = bind({});
  quic::Endpoint holder_ = bind({std::string(PAIR_ALPN)});
};

// Only window w + 1 has a listener, so of the three probes only that one can answer. probes() == 1
// shows that it reached the service exactly once.
TEST_F(MeetTest, FindsTheHolderListeningOnlyUnderTheNextWindow) {
  constexpr std::uint64_t w = 56'666'667;
  auto svc = service(w + 1, MeetService::address(holder_.addr()));
  auto result = rt_.block_on([](quic::Endpoint joiner,
                                quic::Endpoint holder) -> quic::Task<std::expected<std::string, std::string>> {
    auto conn = co_await meet::meet(joiner, std::string(kSubnet), w);
    if (!conn) co_return std::unexpected(conn.error().text());
    // The ceremony connection arrives at the holder with the pairing ALPN.
    auto in = co_await holder.accept(std::string(PAIR_ALPN));
    if (!in) co_return std::unexpected(in.error().text);
    if (in->remote_id() != joiner.id()) co_return std::unexpected("holder saw another peer");
    co_return conn->remote_id().to_hex();
  }(joiner_, holder_));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, holder_.id().to_hex());
  EXPECT_EQ(svc->probes(), 1);
}

// With window 0 the joiner finds a service that listens only under window 1, so window w + 1 is
// probed even when w is 0.
TEST_F(MeetTest, WindowZeroProbesWindowsZeroAndOne) {
  auto svc = service(1, MeetService::address(holder_.addr()));
  auto conn = rt_.block_on(meet::meet(joiner_, std::string(kSubnet), 0));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), holder_.id());
}

TEST_F(MeetTest, FirstAnswerWinsAndTheOtherProbesAreAborted) {
  constexpr std::uint64_t w = 900;
  auto before = service(w - 1, MeetService::silence());
  auto current = service(w, MeetService::silence());
  auto next = service(w + 1, MeetService::address(holder_.addr()));
  // A probe limit far beyond the wait below: only the abort can end the
  // silent probes.
  auto conn = rt_.block_on(meet::meet(joiner_, std::string(kSubnet), w, meet::MeetLimits{600s}));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), holder_.id());
  // Each silent service seeing exactly one closed connection shows that meet ends the losing
  // probes once the third one answers.
  EXPECT_TRUE(eventually([&] { return before->closed() == 1 && current->closed() == 1; }))
      << before->closed() << " " << current->closed();
}

TEST_F(MeetTest, ReplyOf4096BytesIsAccepted) {
  // A reply body of exactly MAX_MEET_REPLY bytes must still be read and decoded into the holder's
  // address.
  auto svc = service(5, MeetService::padded_address(holder_.addr(), 4096));
  auto got = probe(*meet::rendezvous_endpoint_id(rendezvous::digest(kSubnet, 5)));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, holder_.addr());
}

TEST_F(MeetTest, ProbeFailuresHaveTheirTexts) {
  struct Row {
    const char* name;
    MeetService::Reply reply;
    std::string text;
  };
  // In the raw rows, {0,0,0,9,'{'} announces 9 body bytes but sends one, so the body read fails
  // ("read addr: "). {0,0} is shorter than the length word itself ("read len: ").
  const Row rows[] = {
      {"reply of 4097 bytes", MeetService::length_only(4097),
       "rendezvous meet protocol error: meet reply too large: 4097"},
      {"reply of 0 bytes", MeetService::length_only(0), "rendezvous meet protocol error: decode addr: "},
      {"reply cut short", {{0, 0, 0, 9, '{'}, false}, "rendezvous meet protocol error: read addr: "},
      {"no length word", {{0, 0}, false}, "rendezvous meet protocol error: read len: "},
      {"silence", MeetService::silence(), "rendezvous meet protocol error: meet probe timed out"},
  };
  std::uint64_t w = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // ++w gives each row its own window (11, 12, …) and so its own id. A service left over from an
    // earlier row therefore cannot answer this row's probe.
    auto svc = service(++w, r.reply);
    // Only silence should meet the limit: a loaded machine must not turn a
    // reply's fault into a time-out.
    const bool silent = r.text.ends_with("timed out");
    auto got = probe(*meet::rendezvous_endpoint_id(rendezvous::digest(kSubnet, w)), silent ? 300ms : 20s);
    ASSERT_FALSE(got.has_value());
    // Texts that carry a library's words are compared up to them.
    EXPECT_EQ(got.error().text().substr(0, r.text.size()), r.text);
    // Only the time-out text and the too-large text are built entirely by the meet code, so only
    // those two are compared whole.
    if (r.text.ends_with("timed out") || r.text.ends_with("4097")) {
      EXPECT_EQ(got.error().text(), r.text);
    }
    // The service must have seen exactly one probe, so the failure came from its reply and not
    // from a probe that never arrived.
    EXPECT_TRUE(eventually([&] { return svc->probes() == 1; }));
  }
}

TEST_F(MeetTest, NobodyListeningFailsWithTheLastProbesError) {
  // Ids nobody published: the connects fail without an address to try.
  auto conn = rt_.block_on(meet::meet(joiner_, std::string(kSubnet), 42, meet::MeetLimits{300ms}));
  ASSERT_FALSE(conn.has_value());
  const auto text = conn.error().text();
  EXPECT_TRUE(text.starts_with("rendezvous meet: connect failed: ") ||
              text == "rendezvous meet protocol error: meet probe timed out")
      << text;
}

TEST_F(MeetTest, SilentServicesEveryWhereEndAtTheInjectedProbeLimit) {
  auto a = service(41, MeetService::silence());
  auto b = service(42, MeetService::silence());
  auto c = service(43, MeetService::silence());
  // All three windows (41, 42, 43) stay silent, so every probe ends at the injected 300 ms. The
  // error returned is therefore exactly the time-out.
  auto conn = rt_.block_on(meet::meet(joiner_, std::string(kSubnet), 42, meet::MeetLimits{300ms}));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(), MeetError::protocol("meet probe timed out"));
}

TEST_F(MeetTest, HolderThatCannotBeDialledAfterTheProbeIsANetError) {
  // The service names an endpoint that does not accept the pairing ALPN.
  auto stranger = bind({});
  auto svc = service(7, MeetService::address(stranger.addr()));
  auto conn = rt_.block_on(meet::meet(joiner_, std::string(kSubnet), 7, meet::MeetLimits{2s}));
  ASSERT_FALSE(conn.has_value());
  // The probe itself succeeds, and the failed dial that follows it is reported with Net kind, not
  // Protocol.
  EXPECT_EQ(conn.error().kind(), MeetError::Kind::Net);
  EXPECT_TRUE(conn.error().text().starts_with("rendezvous meet: connect failed: ")) << conn.error().text();
}

}  // namespace
}  // namespace qel::pairing
