/*
 * Tests the SNTP client and the NTP-corrected ceremony clock. The wire tests check the 48-byte
 * request, the nonce, which reply bytes are accepted, and how the transmit seconds are parsed. The
 * query tests run against loopback responders, some of which send datagrams that must be refused.
 * The source tests cover the order servers are tried in and how the QEL_NTP_SERVER variable
 * overrides the default list. The NtpCache tests use the Fixture's fixed system clock and
 * hand-driven monotonic clock to check the 900-second re-measure interval, the notices, clamping
 * at zero, async measurement on another thread, and a cache dropped while a measurement is still
 * running.
 */
#include "net/pairing/ntp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "net/pairing/testing/sntp_responder.h"
#include "proto/testing/eventually.h"
#include "store/testing/scratch.h"

namespace qel::ntp {
namespace {

using pairing::testing::MuteUdp;
using pairing::testing::SntpDatagram;
using pairing::testing::SntpResponder;
using namespace std::chrono_literals;

constexpr std::uint64_t kSystem = 1'700'000'000;  // the injected system clock

// Adds NTP_UNIX_DELTA to turn Unix seconds into the 32-bit seconds field of an NTP timestamp. The
// cast keeps only the low 32 bits.
std::uint32_t ntp_of(std::uint64_t unix_secs) { return static_cast<std::uint32_t>(unix_secs + NTP_UNIX_DELTA); }

// Sources with a fixed system clock, a driven monotonic clock, short
// time-outs and the notices collected.
struct Fixture {
  // Advanced by hand in the tests, so the cache's re-measure interval never depends on real
  // elapsed time.
  ManualClock mono;
  std::vector<std::string> notices;
  // The notice callback captures this Fixture, so the Fixture must outlive every NtpSources and
  // NtpCache built from it and must not be moved. An empty servers list leaves only the
  // environment variable to name a server.
  NtpSources sources(std::vector<std::string> servers = {}) {
    NtpSources s;
    s.default_servers = std::move(servers);
    s.timeout = 200ms;
    s.system_secs = [] { return kSystem; };
    s.monotonic = &mono;
    s.notice = [this](std::string_view line) { notices.emplace_back(line); };
    return s;
  }
};

// Byte 0 of 0x23 is leap indicator 0, version 4, mode 3 (client). Bytes 1 to 39 stay zero, and the
// nonce goes into the transmit timestamp at bytes 40 to 47, where a reply must echo it back as its
// origin.
TEST(Sntp, RequestIsVersionFourClientModeWithItsTransmitTimestamp) {
  const NtpTimestamp nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const auto req = sntp_request(nonce);
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(req[0], 0x23);
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(req[i], 0) << i;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(req[40 + i], nonce[i]) << i;
}

// Sixty-four draws must all be nonzero and pairwise distinct. The set only reaches size 64 if no
// two draws are equal.
TEST(Sntp, RequestNoncesAreFreshAndNeverZero) {
  const NtpTimestamp zero{};
  std::set<NtpTimestamp> seen;
  for (int i = 0; i < 64; ++i) {
    const auto n = request_nonce();
    EXPECT_NE(n, zero);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Each row changes one field of a good reply; only the checks refuse.
TEST(Sntp, AcceptReplyTakesOnlyAServersAnswerToThisRequest) {
  // The nonce this request was sent with. The good reply echoes it into its origin field at bytes
  // 24 to 31.
  const NtpTimestamp sent{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  const auto good = pairing::testing::sntp_reply(ntp_of(kSystem), sent);
  // Copies the good reply and changes the single byte at `at`, so each row tests exactly one
  // field.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto r = good;
    r[at] = value;
    return r;
  };
  auto zero_transmit = good;
  std::fill(zero_transmit.begin() + 40, zero_transmit.end(), 0);
  auto zero_origin = good;
  std::fill(zero_origin.begin() + 24, zero_origin.begin() + 32, 0);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> want;
  };
  // Leap indicators 1 and 2 and version 3 are still accepted. Only leap indicator 3, modes other
  // than server, stratum 0 or 16 and above, an origin that does not match the nonce, a zero
  // transmit timestamp, or a time before 1970 are refused. A 44-byte reply is enough because only
  // the transmit seconds are read.
  const Row rows[] = {
      {"good", good, kSystem},
      {"44 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 44), kSystem},
      {"43 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 43), std::nullopt},
      {"leap second to add", with(0, 0x64), kSystem},
      {"leap second to drop", with(0, 0xa4), kSystem},
      {"leap indicator 3 (unsynchronised)", with(0, 0xe4), std::nullopt},
      {"version 3", with(0, 0x1c), kSystem},
      {"mode 3 (client)", with(0, 0x23), std::nullopt},
      {"mode 5 (broadcast)", with(0, 0x25), std::nullopt},
      {"mode 1 (symmetric active)", with(0, 0x21), std::nullopt},
      {"stratum 1", with(1, 1), kSystem},
      {"stratum 15", with(1, 15), kSystem},
      {"stratum 0 (kiss-o'-death)", with(1, 0), std::nullopt},
      {"stratum 16 (unsynchronised)", with(1, 16), std::nullopt},
      {"stratum 255", with(1, 255), std::nullopt},
      {"origin's first byte differs", with(24, 0xdf), std::nullopt},
      {"origin's last byte differs", with(31, 0x05), std::nullopt},
      {"origin zero", zero_origin, std::nullopt},
      {"transmit zero", zero_transmit, std::nullopt},
      {"transmit before 1970", pairing::testing::sntp_reply(static_cast<std::uint32_t>(NTP_UNIX_DELTA - 1), sent),
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // accept_reply gives the Unix seconds on acceptance and nullopt on refusal, so a refused row
    // compares against std::nullopt.
    EXPECT_EQ(accept_reply(row.bytes, sent), row.want);
  }
}

TEST(Sntp, ParseReplyReadsOnlyTheTransmitSeconds) {
  auto reply = [](std::size_t len, std::uint32_t secs) {
    // The 0xee fill shows that nothing outside bytes 40 to 43 affects the result.
    std::vector<std::uint8_t> r(len, 0xee);  // every other byte is ignored
    // Writes secs big-endian into bytes 40 to 43, stopping at len, so a 43-byte buffer holds only
    // the first three bytes of the field.
    for (int i = 0; i < 4 && 40 + i < static_cast<int>(len); ++i) r[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    return r;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> want;
  };
  // Seconds are Unix seconds plus NTP_UNIX_DELTA, so exactly NTP_UNIX_DELTA gives 0. The largest
  // 32-bit value gives 0xffffffff minus the delta, and any value below the delta, including 0,
  // gives nullopt.
  const Row rows[] = {
      {"48 bytes", reply(48, ntp_of(kSystem)), kSystem},
      {"44 bytes", reply(44, ntp_of(kSystem)), kSystem},
      {"43 bytes", reply(43, ntp_of(kSystem)), std::nullopt},
      {"empty", {}, std::nullopt},
      {"zero (unsynchronised)", reply(48, 0), std::nullopt},
      {"one before 1970", reply(48, static_cast<std::uint32_t>(NTP_UNIX_DELTA - 1)), std::nullopt},
      {"1970 exactly", reply(48, static_cast<std::uint32_t>(NTP_UNIX_DELTA)), 0},
      {"largest", reply(48, 0xffffffff), 0xffffffffull - NTP_UNIX_DELTA},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_reply(row.bytes), row.want);
  }
}

TEST(Sntp, QueryAgainstALoopbackResponder) {
  SntpResponder responder(ntp_of(kSystem + 30));
  // The responder answers with kSystem + 30, and sntp_query returns that time as Unix seconds.
  EXPECT_EQ(sntp_query(responder.addr(), 2s), kSystem + 30);
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_EQ(responder.last_request_len(), 48);
  EXPECT_EQ(responder.last_first_byte(), 0x23);
  MuteUdp mute;
  // A mute endpoint yields nullopt once the 100 ms time-out expires, and an address with no port
  // yields nullopt as well.
  EXPECT_EQ(sntp_query(mute.addr(), 100ms), std::nullopt);
  EXPECT_EQ(sntp_query("no port", 100ms), std::nullopt);
}

// The datagrams a server (or another sender) may send that a client must
// not take, each built from the request it answers.
struct Refusal {
  const char* name;
  // Builds the datagram from the actual request, so each refusal can echo, or deliberately fail to
  // echo, that request's transmit timestamp.
  std::function<SntpDatagram(std::span<const std::uint8_t> request)> make;
};

std::vector<Refusal> refusals(std::uint32_t wrong_secs) {
  // A well-formed reply that echoes the request's transmit timestamp as its origin but carries
  // wrong_secs.
  auto reply = [wrong_secs](std::span<const std::uint8_t> request) {
    return pairing::testing::sntp_reply(wrong_secs, pairing::testing::request_transmit(request));
  };
  // Returns a maker that changes one byte of that reply. Byte 0 holds leap, version and mode, and
  // byte 1 holds stratum.
  auto changed = [reply](std::size_t at, std::uint8_t value) {
    return [reply, at, value](std::span<const std::uint8_t> request) {
      auto r = reply(request);
      r[at] = value;
      return SntpDatagram{r};
    };
  };
  return {
      {"another port", [reply](auto request) { return SntpDatagram{reply(request), /*from_other_port=*/true}; }},
      {"client mode", changed(0, 0x23)},
      {"stratum 0", changed(1, 0)},
      {"stratum 16", changed(1, 16)},
      {"leap indicator 3", changed(0, 0xe4)},
      {"no echo of the request", [wrong_secs](auto) {
         // An all-zero origin cannot match a nonce that is never zero.
         return SntpDatagram{pairing::testing::sntp_reply(wrong_secs, std::array<std::uint8_t, 8>{})};
       }},
      {"zero transmit timestamp", [reply](auto request) {
         auto r = reply(request);
         std::fill(r.begin() + 40, r.end(), 0);
         return SntpDatagram{r};
       }},
  };
}

// The ceremony clock once went 57 years back on a datagram nobody checked:
// every refused datagram is dropped and the exchange waits on, and a good
// reply after it still counts.
TEST(Sntp, RefusedDatagramsAreSkippedAndAGoodReplyAfterThemCounts) {
  // A time far from kSystem + 30, so any refused datagram taken by mistake would show up as a
  // wrong result.
  const std::uint32_t wrong = ntp_of(kSystem - 57ull * 365 * 86'400);
  for (const auto& refusal : refusals(wrong)) {
    SCOPED_TRACE(refusal.name);
    SntpResponder only_refused([&](std::span<const std::uint8_t> request) {
      return std::vector<SntpDatagram>{refusal.make(request)};
    });
    // With nothing acceptable sent, the query waits out its 200 ms and returns nullopt. sent()
    // equal to 1 confirms the refused datagram really did go out.
    EXPECT_EQ(sntp_query(only_refused.addr(), 200ms), std::nullopt);
    EXPECT_EQ(only_refused.sent(), 1);

    SntpResponder refused_then_good([&](std::span<const std::uint8_t> request) {
      return std::vector<SntpDatagram>{
          refusal.make(request),
          {pairing::testing::sntp_reply(ntp_of(kSystem + 30), pairing::testing::request_transmit(request))}};
    });
    // The good reply follows the refused one, so getting kSystem + 30 back shows the refused
    // datagram was skipped and the wait went on.
    EXPECT_EQ(sntp_query(refused_then_good.addr(), 5s), kSystem + 30);
  }
}

// Refused datagrams do not restart the wait: a sender that keeps sending
// them cannot hold the exchange past its time-out.
TEST(Sntp, RefusedDatagramsDoNotExtendTheTimeOut) {
  // The first datagram goes out at once and each later one 50 ms after the previous, so all 100
  // take about 4.95 s.
  constexpr int kFlood = 100;  // refused datagrams, 50 ms apart: 5 s in all
  SntpResponder flood([](std::span<const std::uint8_t> request) {
    std::vector<SntpDatagram> out;
    for (int i = 0; i < kFlood; ++i) {
      auto r = pairing::testing::sntp_reply(ntp_of(kSystem), pairing::testing::request_transmit(request));
      // Stratum 0 makes every datagram in the flood a refused one.
      r[1] = 0;  // kiss-o'-death
      out.push_back({r, false, i == 0 ? 0ms : 50ms});
    }
    return out;
  });
  // The 1 s time-out must end the query while most of the flood is still unsent.
  EXPECT_EQ(sntp_query(flood.addr(), 1s), std::nullopt);
  // A wait restarted by each datagram would have lasted until the last one.
  EXPECT_GE(flood.sent(), 1);
  // About 21 datagrams fit into 1 s at 50 ms apart, far fewer than 100.
  EXPECT_LT(flood.sent(), kFlood);
}

TEST(Sntp, EnvironmentServerGivesTheOffset) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  // The variable names the responder, so the default list entry is not what answers. The offset 30
  // is the responder's kSystem + 30 minus the fixed kSystem.
  EXPECT_EQ(query_offset(f.sources({"127.0.0.1:1"})), 30);
  EXPECT_EQ(responder.requests(), 1);
}

TEST(Sntp, OffSendsNothingAndOtherSpellingsAreServers) {
  SntpResponder responder(ntp_of(kSystem + 30));
  Fixture f;
  testing::EnvGuard env;
  // "off" turns NTP off. The other spellings, including an empty value, are taken as server names
  // that fail. In every case the default list is not consulted.
  for (const char* value : {"off", "OFF", " off", ""}) {
    SCOPED_TRACE(value);
    env.set("QEL_NTP_SERVER", value);
    // The default list would answer; with the variable set it is not asked.
    EXPECT_EQ(query_offset(f.sources({responder.addr()})), std::nullopt);
  }
  // Zero requests across all four values confirms the default server was never contacted.
  EXPECT_EQ(responder.requests(), 0);
}

TEST(Sntp, UnusableRepliesSkipToTheNextServer) {
  SntpResponder short_reply(ntp_of(kSystem + 5), 43);
  SntpResponder before_1900(0);
  MuteUdp mute;
  SntpResponder good(ntp_of(kSystem - 7));
  SntpResponder never_asked(ntp_of(kSystem + 99));
  testing::EnvGuard env;
  env.unset("QEL_NTP_SERVER");
  Fixture f;
  // Servers are tried in list order. The 43-byte reply, the zero transmit time and the mute server
  // (after its 200 ms time-out) each move on to the next. good answers kSystem - 7, so the offset
  // is -7, and the server after it is never asked.
  EXPECT_EQ(query_offset(f.sources({short_reply.addr(), before_1900.addr(), mute.addr(), good.addr(), never_asked.addr()})),
            -7);
  EXPECT_EQ(short_reply.requests(), 1);
  EXPECT_EQ(before_1900.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
  EXPECT_EQ(never_asked.requests(), 0);
  // When the only server gives an unusable reply, there is no offset.
  EXPECT_EQ(query_offset(f.sources({short_reply.addr()})), std::nullopt);
}

TEST(NtpCacheTest, OffsetWritesTheNoticeAndCorrectsTheClock) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  NtpCache cache(f.sources());
  // ceremony_now is the system seconds plus the measured offset: kSystem + 30.
  EXPECT_EQ(cache.ceremony_now(), kSystem + 30);
  EXPECT_EQ(f.notices, (std::vector<std::string>{
                           "NTP_TOTP_OFFSET: ceremony clock corrected by 30s (system clock skewed; OS clock untouched)\n"}));
  // notice_line writes a negative offset with its minus sign and the same wording.
  EXPECT_EQ(notice_line(-7), "NTP_TOTP_OFFSET: ceremony clock corrected by -7s (system clock skewed; OS clock untouched)\n");
}

TEST(NtpCacheTest, NoticeGoesToStandardErrorByDefault) {
  SntpResponder responder(ntp_of(kSystem + 12));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  auto sources = f.sources();
  // With no notice callback set, the line goes to standard error.
  sources.notice = nullptr;
  NtpCache cache(sources);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cache.offset(), 12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 12s (system clock skewed; OS clock untouched)\n");
}

TEST(NtpCacheTest, MeasuresAtMostOnceEvery900Seconds) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  NtpCache cache(f.sources());
  // The first call measures. Until 900 s of monotonic time have passed, later calls return the
  // cached 30 without another request.
  EXPECT_EQ(cache.offset(), 30);
  f.mono.advance(10s);
  EXPECT_EQ(cache.offset(), 30);
  f.mono.advance(889s);
  EXPECT_EQ(cache.offset(), 30);
  EXPECT_EQ(responder.requests(), 1);
  // 10 + 889 + 1 = 900 s reaches the interval, so this call measures again. Every measurement
  // writes a notice, even when the offset is unchanged.
  f.mono.advance(1s);  // 900 s after the start of the measurement
  EXPECT_EQ(cache.offset(), 30);
  EXPECT_EQ(responder.requests(), 2);
  EXPECT_EQ(f.notices.size(), 2u);
}

TEST(NtpCacheTest, FailedMeasurementCountsAsZeroAndIsNotRepeated) {
  SntpResponder unusable(ntp_of(kSystem + 30), 43);
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", unusable.addr());
  Fixture f;
  NtpCache cache(f.sources());
  // A failed measurement leaves the offset at 0, so the ceremony clock reads the system clock.
  EXPECT_EQ(cache.ceremony_now(), kSystem);
  f.mono.advance(10s);
  // The failure is cached for the interval as well: only one request and no notice.
  EXPECT_EQ(cache.ceremony_now(), kSystem);
  EXPECT_EQ(unusable.requests(), 1);
  EXPECT_TRUE(f.notices.empty());
}

TEST(NtpCacheTest, OffsetBelowTheSystemSecondsClampsToZero) {
  SntpResponder responder(ntp_of(1'000));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  auto sources = f.sources();
  // The clock reads 100 for the ceremony clock and 1,000,000 during the
  // measurement: the offset is -999,000, more negative than 100.
  auto reads = std::make_shared<int>(0);
  sources.system_secs = [reads] { return (*reads)++ == 0 ? std::uint64_t{100} : std::uint64_t{1'000'000}; };
  NtpCache cache(sources);
  // 100 + (-999,000) would be negative, so the ceremony clock clamps to 0 instead of wrapping
  // around.
  EXPECT_EQ(cache.ceremony_now(), 0u);
  // The offset itself is kept unclamped: 1,000 - 1,000,000 = -999,000.
  EXPECT_EQ(cache.offset(), -999'000);
  EXPECT_EQ(f.notices.at(0),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -999000s (system clock skewed; OS clock untouched)\n");
}

// From a task on the QUIC runtime the exchange runs on another thread; a
// fresh cache answers without one.
TEST(NtpCacheTest, AsyncMeasuresOffTheRuntimeThread) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  auto sources = f.sources();
  std::thread::id measured_on;
  // Replaces the collecting notice and records the thread the measurement runs on.
  sources.notice = [&](std::string_view) { measured_on = std::this_thread::get_id(); };
  NtpCache cache(sources);
  quic::Runtime rt;
  // Two awaits in one task. The second reuses the cached offset, so only one request reaches the
  // responder.
  auto [now1, now2, runtime_thread] = rt.block_on([](NtpCache& c) -> quic::Task<std::tuple<std::uint64_t, std::uint64_t, std::thread::id>> {
    auto a = co_await c.ceremony_now_async();
    auto b = co_await c.ceremony_now_async();
    co_return std::tuple{a, b, std::this_thread::get_id()};
  }(cache));
  EXPECT_EQ(now1, kSystem + 30);
  EXPECT_EQ(now2, kSystem + 30);
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_NE(measured_on, std::thread::id{});
  // The measuring thread must be a real thread, and a different one from the runtime's.
  EXPECT_NE(measured_on, runtime_thread);
}

// A clock read cut short leaves its measuring thread waiting on a held
// server; dropping the cache then waits for that thread, which would
// otherwise use the cache after it went (the sanitizer builds see it). The
// server answers only once the drop has begun, so the notice that answer
// brings is there when the drop returns only if the drop waited. The
// servers come from the sources whatever the environment says.
TEST(NtpCacheTest, ACacheDroppedWhileItsMeasurementRunsWaitsForIt) {
  pairing::testing::HeldSntpResponder server;
  Fixture f;
  auto sources = f.sources({server.addr()});
  // A 10 s time-out means only the server's answer can end the measurement.
  sources.timeout = 10s;  // only the answer ends the measurement
  // Returning null from server_env makes the cache ignore QEL_NTP_SERVER and use the sources'
  // list.
  sources.server_env = [] { return static_cast<const char*>(nullptr); };
  quic::Runtime rt;
  auto cache = std::make_unique<NtpCache>(sources);
  // The 1 ms time-out abandons the await, but the measuring thread keeps waiting on the held
  // server.
  EXPECT_FALSE(rt.block_on(quic::with_timeout(1ms, cache->ceremony_now_async())).has_value());
  // Makes sure the request has arrived before the drop starts, so the measurement is in flight.
  ASSERT_TRUE(server.wait_request(5'000));
  std::atomic<bool> dropping{false};
  std::size_t notices_at_drop = 0;
  // Drops the cache on another thread, because a reset that waits would block until the answer
  // comes.
  std::thread dropper([&] {
    dropping = true;
    cache.reset();
    // Read right after reset returns. It is 1 only if the reset waited for the answer's notice.
    notices_at_drop = f.notices.size();
  });
  // Answers only after the dropper has begun.
  EXPECT_TRUE(testing::eventually([&] { return dropping.load(); }));
  server.answer(ntp_of(kSystem + 30));
  dropper.join();
  EXPECT_EQ(notices_at_drop, 1u);
}

TEST(NtpProcess, OffMakesTheCeremonyClockTheSystemClock) {
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", "off");
  // With NTP off, the process-wide ceremony clock must fall between two system clock reads taken
  // around it.
  const auto before = system_unix_secs();
  const auto now = ceremony_now();
  const auto after = system_unix_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(offset(), 0);
}

}  // namespace
}  // namespace qel::ntp
