#include "net/pairing/ntp.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "net/pairing/testing/sntp_responder.h"
#include "store/testing/scratch.h"

namespace qel::ntp {
namespace {

using pairing::testing::MuteUdp;
using pairing::testing::SntpResponder;
using namespace std::chrono_literals;

constexpr std::uint64_t kSystem = 1'700'000'000;  // the injected system clock

std::uint32_t ntp_of(std::uint64_t unix_secs) { return static_cast<std::uint32_t>(unix_secs + NTP_UNIX_DELTA); }

// Sources with a fixed system clock, a driven monotonic clock, short
// time-outs and the notices collected.
struct Fixture {
  ManualClock mono;
  std::vector<std::string> notices;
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

TEST(Sntp, RequestIsVersionFourClientMode) {
  const auto req = sntp_request();
  ASSERT_EQ(req.size(), 48u);
  EXPECT_EQ(req[0], 0x23);
  for (std::size_t i = 1; i < req.size(); ++i) EXPECT_EQ(req[i], 0) << i;
}

TEST(Sntp, ParseReplyReadsOnlyTheTransmitSeconds) {
  auto reply = [](std::size_t len, std::uint32_t secs) {
    std::vector<std::uint8_t> r(len, 0xee);  // every other byte is ignored
    for (int i = 0; i < 4 && 40 + i < static_cast<int>(len); ++i) r[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    return r;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> want;
  };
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
  EXPECT_EQ(sntp_query(responder.addr(), 2s), kSystem + 30);
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_EQ(responder.last_request_len(), 48);
  EXPECT_EQ(responder.last_first_byte(), 0x23);
  MuteUdp mute;
  EXPECT_EQ(sntp_query(mute.addr(), 100ms), std::nullopt);
  EXPECT_EQ(sntp_query("no port", 100ms), std::nullopt);
}

TEST(Sntp, EnvironmentServerGivesTheOffset) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  EXPECT_EQ(query_offset(f.sources({"127.0.0.1:1"})), 30);
  EXPECT_EQ(responder.requests(), 1);
}

TEST(Sntp, OffSendsNothingAndOtherSpellingsAreServers) {
  SntpResponder responder(ntp_of(kSystem + 30));
  Fixture f;
  testing::EnvGuard env;
  for (const char* value : {"off", "OFF", " off", ""}) {
    SCOPED_TRACE(value);
    env.set("QEL_NTP_SERVER", value);
    // The default list would answer; with the variable set it is not asked.
    EXPECT_EQ(query_offset(f.sources({responder.addr()})), std::nullopt);
  }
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
  EXPECT_EQ(query_offset(f.sources({short_reply.addr(), before_1900.addr(), mute.addr(), good.addr(), never_asked.addr()})),
            -7);
  EXPECT_EQ(short_reply.requests(), 1);
  EXPECT_EQ(before_1900.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
  EXPECT_EQ(never_asked.requests(), 0);
  EXPECT_EQ(query_offset(f.sources({short_reply.addr()})), std::nullopt);
}

TEST(NtpCacheTest, OffsetWritesTheNoticeAndCorrectsTheClock) {
  SntpResponder responder(ntp_of(kSystem + 30));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  NtpCache cache(f.sources());
  EXPECT_EQ(cache.ceremony_now(), kSystem + 30);
  EXPECT_EQ(f.notices, (std::vector<std::string>{
                           "NTP_TOTP_OFFSET: ceremony clock corrected by 30s (system clock skewed; OS clock untouched)\n"}));
  EXPECT_EQ(notice_line(-7), "NTP_TOTP_OFFSET: ceremony clock corrected by -7s (system clock skewed; OS clock untouched)\n");
}

TEST(NtpCacheTest, NoticeGoesToStandardErrorByDefault) {
  SntpResponder responder(ntp_of(kSystem + 12));
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", responder.addr());
  Fixture f;
  auto sources = f.sources();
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
  EXPECT_EQ(cache.offset(), 30);
  f.mono.advance(10s);
  EXPECT_EQ(cache.offset(), 30);
  f.mono.advance(889s);
  EXPECT_EQ(cache.offset(), 30);
  EXPECT_EQ(responder.requests(), 1);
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
  EXPECT_EQ(cache.ceremony_now(), kSystem);
  f.mono.advance(10s);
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
  EXPECT_EQ(cache.ceremony_now(), 0u);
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
  sources.notice = [&](std::string_view) { measured_on = std::this_thread::get_id(); };
  NtpCache cache(sources);
  quic::Runtime rt;
  auto [now1, now2, runtime_thread] = rt.block_on([](NtpCache& c) -> quic::Task<std::tuple<std::uint64_t, std::uint64_t, std::thread::id>> {
    auto a = co_await c.ceremony_now_async();
    auto b = co_await c.ceremony_now_async();
    co_return std::tuple{a, b, std::this_thread::get_id()};
  }(cache));
  EXPECT_EQ(now1, kSystem + 30);
  EXPECT_EQ(now2, kSystem + 30);
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_NE(measured_on, std::thread::id{});
  EXPECT_NE(measured_on, runtime_thread);
}

// A clock read cut short leaves its measuring thread waiting on a silent
// server; dropping the cache then waits for that thread, which would
// otherwise use the cache after it went (the sanitizer builds see it). The
// servers come from the sources whatever the environment says.
TEST(NtpCacheTest, ACacheDroppedWhileItsMeasurementRunsWaitsForIt) {
  pairing::testing::HeldSntpResponder server;
  Fixture f;
  auto sources = f.sources({server.addr()});
  sources.server_env = [] { return static_cast<const char*>(nullptr); };
  quic::Runtime rt;
  auto cache = std::make_unique<NtpCache>(sources);
  EXPECT_FALSE(rt.block_on(quic::with_timeout(1ms, cache->ceremony_now_async())).has_value());
  EXPECT_TRUE(server.wait_request(5'000));
  cache.reset();
  // Long enough for a thread left behind to end inside this test.
  std::this_thread::sleep_for(sources.timeout + 100ms);
  EXPECT_TRUE(f.notices.empty());
}

TEST(NtpProcess, OffMakesTheCeremonyClockTheSystemClock) {
  testing::EnvGuard env;
  env.set("QEL_NTP_SERVER", "off");
  const auto before = system_unix_secs();
  const auto now = ceremony_now();
  const auto after = system_unix_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(offset(), 0);
}

}  // namespace
}  // namespace qel::ntp
