#include "net/pairing/ntp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/udp.h"
#include "proto/error.h"
#include "proto/sodium.h"
#include "proto/thread.h"
#include "store/text.h"

namespace qel::ntp {

namespace {

// How often a task looks whether the measuring thread has finished.
constexpr std::chrono::milliseconds kAsyncPoll{10};

// Where the fields lie in a packet, and the reply values a client takes.
constexpr std::size_t kOriginateAt = 24;   // byte offset of the originate timestamp
constexpr std::size_t kTransmitAt = 40;    // byte offset of the transmit timestamp
constexpr std::size_t kMinReplyLen = 44;   // bytes up to the transmit seconds
constexpr std::uint8_t kLeapAlarm = 3;     // leap indicator: clock not synchronised
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kMaxStratum = 15;   // 16 and above: unsynchronised

// "host:port", the host possibly in brackets.
std::optional<std::pair<std::string, std::string>> split_server(std::string_view server) {
  const auto colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(server.substr(0, colon));
  std::string port(server.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{std::move(host), std::move(port)};
}

std::uint64_t add_offset(std::uint64_t secs, std::int64_t offset) {
  if (offset >= 0) {
    const auto up = static_cast<std::uint64_t>(offset);
    return secs > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                  : secs + up;
  }
  // -(INT64_MIN) does not fit an i64; in u64 it does.
  const auto down = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return secs < down ? 0 : secs - down;
}

}  // namespace

std::uint64_t system_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

NtpTimestamp request_nonce() {
  sodium::ensure_ready();
  NtpTimestamp t{};
  // A zero timestamp is what servers that do not echo leave there.
  while (std::ranges::all_of(t, [](std::uint8_t b) { return b == 0; })) randombytes_buf(t.data(), t.size());
  return t;
}

std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request(const NtpTimestamp& transmit) {
  std::array<std::uint8_t, SNTP_PACKET_LEN> req{};
  req[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  std::ranges::copy(transmit, req.begin() + kTransmitAt);
  return req;
}

std::optional<std::uint64_t> parse_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < kMinReplyLen) return std::nullopt;
  std::uint64_t ntp_secs = 0;
  for (std::size_t i = 40; i < 44; ++i) ntp_secs = (ntp_secs << 8) | reply[i];
  if (ntp_secs < NTP_UNIX_DELTA) return std::nullopt;
  return ntp_secs - NTP_UNIX_DELTA;
}

std::optional<std::uint64_t> accept_reply(std::span<const std::uint8_t> reply, const NtpTimestamp& sent) {
  if (reply.size() < kMinReplyLen) return std::nullopt;
  const std::uint8_t leap = reply[0] >> 6;
  const std::uint8_t mode = reply[0] & 0x07;
  const std::uint8_t stratum = reply[1];
  if (leap == kLeapAlarm || mode != kModeServer || stratum < 1 || stratum > kMaxStratum) return std::nullopt;
  if (!std::ranges::equal(reply.subspan(kOriginateAt, sent.size()), sent)) return std::nullopt;
  const auto transmit = reply.subspan(kTransmitAt);
  if (std::ranges::all_of(transmit, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return parse_reply(reply);
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  auto parts = split_server(server);
  if (!parts) return std::nullopt;
  auto sock = platform::ConnectedUdp::connect(parts->first, parts->second, timeout);
  if (!sock) return std::nullopt;
  const NtpTimestamp nonce = request_nonce();
  if (!sock->send(sntp_request(nonce))) return std::nullopt;
  // A refused datagram does not restart the wait: the deadline stays.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::array<std::uint8_t, SNTP_PACKET_LEN> reply{};
    auto n = sock->recv_until(reply, deadline);
    if (!n) return std::nullopt;  // the time-out, or the server's port refused
    if (auto secs = accept_reply(std::span(reply).first(*n), nonce)) return secs;
  }
}

std::optional<std::int64_t> query_offset(const NtpSources& sources) {
  std::vector<std::string> servers;
  const char* env = sources.server_env ? sources.server_env() : nullptr;
  if (env != nullptr && text::valid_utf8(env)) {
    if (std::string_view(env) == "off") return std::nullopt;
    servers.emplace_back(env);
  } else {
    servers = sources.default_servers;
  }
  for (const auto& server : servers) {
    auto server_secs = sntp_query(server, sources.timeout);
    if (!server_secs) continue;
    const std::uint64_t system = sources.system_secs();
    // Both are below 2^33 (32-bit NTP seconds; a sane system clock), so the
    // difference fits; wrap-around arithmetic gives the signed value.
    return static_cast<std::int64_t>(*server_secs - system);
  }
  return std::nullopt;
}

std::string notice_line(std::int64_t offset) {
  return fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)\n",
                     offset);
}

NtpCache::~NtpCache() {
  std::unique_lock lock(threads_mu_);
  threads_done_.wait(lock, [&] { return threads_ == 0; });
}

std::int64_t NtpCache::offset() {
  std::lock_guard lock(mu_);
  const auto now = sources_.monotonic->now();
  if (last_check_ && now - *last_check_ < NTP_RECHECK) return offset_;
  last_check_ = now;  // before measuring: a failed measurement is not repeated either
  offset_ = query_offset(sources_).value_or(0);
  if (offset_ != 0) {
    const auto line = notice_line(offset_);
    if (sources_.notice) sources_.notice(line);
    else diag_line(std::string_view(line).substr(0, line.find_last_not_of('\n') + 1));
  }
  return offset_;
}

std::uint64_t NtpCache::ceremony_now() {
  const std::uint64_t system = sources_.system_secs();
  return add_offset(system, offset());
}

std::optional<std::int64_t> NtpCache::try_cached() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // a measurement is running
  if (last_check_ && sources_.monotonic->now() - *last_check_ < NTP_RECHECK) return offset_;
  return std::nullopt;
}

// In a unity batch g++ takes this file for a header and warns that the
// coroutine's frame holds a type local to it (-Wsubobject-linkage); no other
// file sees the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
quic::Task<std::uint64_t> NtpCache::ceremony_now_async() {
  const std::uint64_t system = sources_.system_secs();
  if (auto cached = try_cached()) co_return add_offset(system, *cached);
  // The measurement blocks on a socket (and on the lock while another runs),
  // so it runs on a thread of its own. The thread touches only this cache
  // (which waits for it) and the shared result, never the runtime, so an
  // aborted task leaves it nothing dangling.
  struct Result {
    std::atomic<bool> done{false};
    std::int64_t offset = 0;
  };
  auto result = std::make_shared<Result>();
  {
    std::lock_guard lock(threads_mu_);
    ++threads_;
  }
  start_detached_thread([this, result] {
    result->offset = offset();
    result->done.store(true, std::memory_order_release);
    std::lock_guard lock(threads_mu_);
    --threads_;
    threads_done_.notify_all();  // under the lock: the cache may go as soon as it is released
  });
  while (!result->done.load(std::memory_order_acquire)) co_await quic::sleep_for(kAsyncPoll);
  co_return add_offset(system, result->offset);
}
#pragma GCC diagnostic pop

NtpCache& process_cache() {
  // The one process-wide cache the design names; it lives as long as the
  // process, which also keeps it valid for a measuring thread.
  static NtpCache* cache = new NtpCache();
  return *cache;
}

std::int64_t offset() { return process_cache().offset(); }

std::uint64_t ceremony_now() { return process_cache().ceremony_now(); }

quic::Task<std::uint64_t> ceremony_now_async() { return process_cache().ceremony_now_async(); }

}  // namespace qel::ntp
