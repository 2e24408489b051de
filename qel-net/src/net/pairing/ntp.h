// The ceremony clock: the system clock's Unix seconds plus an offset that
// one SNTP exchange (client mode, one 48-byte datagram) measured, at most
// once every 900 s per process. The OS clock is never changed. Every pairing
// time is read from ntp::ceremony_now. Owns the SNTP exchange and the offset
// cache. Does not own what the time is used for.
//
// QEL_NTP_SERVER: "off" switches the measurement off (offset 0, nothing
// sent); any other value is the one server ("host:port") to ask; unset, the
// two built-in servers are asked in order. No failure reaches the caller: no
// answer is offset 0.
//
// The SNTP exchange blocks its thread for up to NTP_TIMEOUT per server (name
// resolution not included). Tasks on the QUIC runtime use
// ceremony_now_async, which measures on a thread of its own.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/clock.h"
#include "quic/async.h"

namespace qel::ntp {

inline constexpr std::chrono::milliseconds NTP_TIMEOUT{1'500};  // read and write time-out of one exchange
inline constexpr std::chrono::seconds NTP_RECHECK{900};         // age from which the offset is measured again
inline constexpr std::uint64_t NTP_UNIX_DELTA = 2'208'988'800;  // seconds from 1900-01-01 to 1970-01-01
inline constexpr std::array<std::string_view, 2> NTP_DEFAULT_SERVERS = {"time.cloudflare.com:123",
                                                                        "pool.ntp.org:123"};
inline constexpr std::size_t SNTP_PACKET_LEN = 48;  // bytes of the request and of a full reply

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
[[nodiscard]] std::uint64_t system_unix_secs();

// An NTP timestamp as it travels: seconds since 1900, then the fraction,
// big-endian.
using NtpTimestamp = std::array<std::uint8_t, 8>;

// A fresh random, non-zero transmit timestamp for one request. A reply must
// echo it as its originate timestamp, so a datagram that was not an answer to
// this request (a stray, a forged or a delayed one) is told apart.
[[nodiscard]] NtpTimestamp request_nonce();

// The 48-byte client request: 0x23 (version 4, mode 3), zeros, and
// `transmit` as the transmit timestamp (bytes 40 to 47).
[[nodiscard]] std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request(const NtpTimestamp& transmit);

// The server's Unix seconds from the transmit timestamp's seconds (bytes 40
// to 43, big-endian, since 1900); absent for fewer than 44 bytes or a value
// before 1970. Only these bytes are read; accept_reply does the checks.
[[nodiscard]] std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply);

// parse_reply for a datagram that passes a client's checks of a server
// reply to the request that carried `sent` (RFC 4330, section 5): the
// originate timestamp (bytes 24 to 31) equals `sent`, the mode is 4
// (server), the stratum is 1 to 15 (0 is a kiss-o'-death such as "RATE"),
// the leap indicator is not 3 (clock not synchronised), and the transmit
// timestamp is not zero. Absent when any check fails.
[[nodiscard]] std::optional<std::uint64_t> accept_reply(std::span<const std::uint8_t> reply, const NtpTimestamp& sent);

// One exchange with `server` ("host:port"), blocking up to `timeout` for the
// send and up to `timeout` in all for a reply that accept_reply takes. The
// socket is connected to the server, so datagrams from other senders are
// never read; one that fails the checks is dropped and the wait goes on to
// the same deadline. Absent on any failure.
[[nodiscard]] std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// What a measurement depends on, so tests need neither the environment's
// servers nor real time.
struct NtpSources {
  // Asked in order when QEL_NTP_SERVER is unset (or not valid UTF-8).
  std::vector<std::string> default_servers{NTP_DEFAULT_SERVERS.begin(), NTP_DEFAULT_SERVERS.end()};
  std::chrono::milliseconds timeout = NTP_TIMEOUT;
  std::function<std::uint64_t()> system_secs = system_unix_secs;
  // Ages the cache.
  const Clock* monotonic = &SteadyClock::instance();
  // Receives the notice line (with its line end); standard error by default.
  std::function<void(std::string_view)> notice;
  // The value of QEL_NTP_SERVER, null when unset; tests that name their own
  // servers replace it (the test runner sets the variable to "off").
  std::function<const char*()> server_env = [] { return std::getenv("QEL_NTP_SERVER"); };
};

// (server seconds) - (system seconds) from the first server that answers;
// absent when switched off ("off") or when none answered.
[[nodiscard]] std::optional<std::int64_t> query_offset(const NtpSources& sources);

// The offset cache. The process has one (used by offset/ceremony_now);
// tests make their own.
class NtpCache {
 public:
  explicit NtpCache(NtpSources sources = {}) : sources_(std::move(sources)) {}
  // Waits for measuring threads still running (ceremony_now_async hands a
  // measurement to one and may be dropped before it ends).
  ~NtpCache();
  NtpCache(const NtpCache&) = delete;
  NtpCache& operator=(const NtpCache&) = delete;

  // The cached offset, measured first when none was made within
  // NTP_RECHECK. A measurement that found nothing counts (offset 0). A
  // non-zero result writes the notice line.
  [[nodiscard]] std::int64_t offset();
  // System seconds (read first) plus the offset, saturating at 0 and at the
  // largest u64.
  [[nodiscard]] std::uint64_t ceremony_now();
  // The same from a task: a stale cache is measured on a thread of its own,
  // never on the task's (the runtime's) thread.
  [[nodiscard]] quic::Task<std::uint64_t> ceremony_now_async();

 private:
  // Fresh cached offset without waiting, if there is one.
  std::optional<std::int64_t> try_cached();

  const NtpSources sources_;
  // Held through a whole measurement: concurrent callers wait for it and
  // then see its result. Guards last_check_ and offset_.
  std::mutex mu_;
  std::optional<Clock::time_point> last_check_;
  std::int64_t offset_ = 0;
  std::mutex threads_mu_;  // guards threads_; taken alone
  std::condition_variable threads_done_;
  std::size_t threads_ = 0;  // measuring threads still running
};

// The process's cache, created on first use with the default sources.
[[nodiscard]] NtpCache& process_cache();
[[nodiscard]] std::int64_t offset();
// The ceremony clock from a plain thread.
[[nodiscard]] std::uint64_t ceremony_now();
// The ceremony clock from a task on the QUIC runtime.
[[nodiscard]] quic::Task<std::uint64_t> ceremony_now_async();

// "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n"
[[nodiscard]] std::string notice_line(std::int64_t offset);

}  // namespace qel::ntp
