// QUIC endpoint under a flood of Initials on loopback: one UDP socket sends
// 10,000 valid client Initials, each with a fresh connection id and never
// followed up, at an endpoint in another process. Reports the endpoint's
// memory (resident and peak) before, right after and once the handshake
// time-out has passed, and an honest client's handshake time idle and while
// the flood is being taken.
//
// Replay mode: one host replays captured valid Initials from many UDP
// sockets at a steady rate (round robin over the sockets and the Initials),
// never answering what comes back, while an honest client dials one
// connection after another, each under the default handshake time-out.
// Dials start 2 s apart at the earliest. Reports how many honest handshakes
// succeeded, their times, and what the flooding sockets got back (Retry
// packets or other long-header packets).
//
// Stall mode: flooding processes on 127.0.0.1 each open handshakes at a
// steady rate, every one from a source port of its own, through a real
// client that answers the Retry; once the endpoint has built the handshake
// the port goes quiet, so the handshake stalls. Meanwhile an honest client
// (on the flood's IP unless told otherwise) dials one connection every
// 500 ms, each under the default handshake time-out. Reports how many honest
// handshakes succeeded and their times, and what the flood opened.
//
// Usage: kUsage below, which --help prints.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench_args.h"
#include "cleanup.h"
#include "quic/endpoint.h"
#include "quic_bulk.h"

using namespace qel::quic;
using qel::bench::Clock;
using qel::bench::kAlpn;
using qel::bench::ms_since;
using qel::bench::must_bind;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kProg = "quic_flood_bench";

constexpr std::string_view kUsage =
    "usage: quic_flood_bench [initials [honest handshakes]]\n"
    "       quic_flood_bench replay [sockets [honest dials [Initials/s per socket [distinct Initials]]]]\n"
    "       quic_flood_bench stall [processes [handshakes/s per process [honest dials [honest client IP]]]]\n"
    "  the flood: 10000 Initials, 200 honest handshakes idle, during and after it\n"
    "  replay:    16 sockets replaying 4000 distinct Initials at 20/s each, 8 honest dials\n"
    "  stall:     8 processes opening 50 stalled handshakes/s each, 20 honest dials from 127.0.0.1\n";

constexpr std::array<std::string_view, 2> kModeNames{"replay", "stall"};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// kB from a line of /proc/<pid>/status.
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The endpoint process did not report its address (it has said why).
[[noreturn]] void no_server() { benchcleanup::fail("the endpoint under test did not start"); }

// Why this machine cannot bind a UDP socket on `ip`, or nothing when it can.
std::optional<std::string> unbindable(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return "not an IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = fmt::format("cannot be bound here ({})", std::strerror(errno));
  }
  ::close(fd);
  return why;
}

// The endpoint under test: accepts every connection and keeps it until the
// client closes it (closing first could beat the handshake's confirmation).
[[noreturn]] void serve(int report_fd) {
  Runtime rt;
  auto server = must_bind(rt, {kAlpn});
  auto text = to_json(server.addr()).dump();
  if (::write(report_fd, text.data(), text.size()) < 0) std::_Exit(1);
  ::close(report_fd);
  rt.block_on([](Endpoint s) -> Task<void> {
    std::vector<Connection> open;
    for (;;) {
      auto in = co_await s.accept(kAlpn);
      if (!in) co_return;
      std::erase_if(open, [](const Connection& c) { return c.close_info().has_value(); });
      open.push_back(*in);
    }
  }(server));
  std::_Exit(0);
}

int udp_socket(sockaddr_in& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    benchcleanup::fail(fmt::format("a UDP socket on 127.0.0.1: {}", std::strerror(errno)));
  }
  return fd;
}

// Valid first Initials of `n` distinct connections: a real client dials a
// socket that never answers, and the first datagram of each connection id
// is kept.
std::vector<std::vector<std::uint8_t>> capture_initials(std::size_t n) {
  sockaddr_in mute_addr{};
  int mute = udp_socket(mute_addr);
  timeval tv{0, 200'000};
  ::setsockopt(mute, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::vector<std::uint8_t>> out;
  benchcleanup::Thread collector([&](std::stop_token stop) {
    std::set<std::string> seen;
    std::vector<std::uint8_t> buf(65536);
    while (!stop.stop_requested() && out.size() < n) {
      ssize_t got = ::recv(mute, buf.data(), buf.size(), 0);
      if (got < 7 || !(buf[0] & 0x80)) continue;  // long headers only
      std::size_t dcid_len = buf[5];
      if (6 + dcid_len > static_cast<std::size_t>(got)) continue;
      if (seen.insert(std::string(buf.begin() + 6, buf.begin() + 6 + static_cast<std::ptrdiff_t>(dcid_len))).second) {
        out.emplace_back(buf.begin(), buf.begin() + got);
      }
    }
  });
  {
    Runtime rt;
    auto dialler = must_bind(rt, {});
    EndpointAddr mute_ep{EndpointId{public_key_of(generate_secret())},
                         {IpAddr{fmt::format("127.0.0.1:{}", ntohs(mute_addr.sin_port))}}};
    rt.block_on([](Endpoint d, EndpointAddr to, std::size_t count) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      constexpr std::size_t kBatch = 500;
      for (std::size_t done = 0; done < count + count / 10; done += kBatch) {
        TaskSet<bool> set(ex);
        for (std::size_t i = 0; i < kBatch; ++i) {
          set.spawn([](Endpoint e, EndpointAddr a) -> Task<bool> {
            co_return (co_await e.connect(a, kAlpn)).has_value();
          }(d, to));
        }
        co_await sleep_for(50ms);  // every first Initial is out
      }                            // dropping the set abandons the batch
    }(dialler, mute_ep, n));
  }
  collector.stop();
  ::close(mute);
  out.resize(std::min(out.size(), n));
  return out;
}

// Honest handshakes, one after another, until `n` are done; each time in ms.
std::vector<double> honest_handshakes(Runtime& rt, Endpoint client, EndpointAddr server, int n) {
  return rt.block_on([](Endpoint c, EndpointAddr s, int count) -> Task<std::vector<double>> {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      auto t = Clock::now();
      auto conn = co_await c.connect(s, kAlpn);
      if (!conn) benchcleanup::fail("honest connect failed: " + conn.error().text);
      out.push_back(ms_since(t));
      conn->close(0, "");
    }
    co_return out;
  }(client, server, n));
}

// Honest dials of the replay mode start at least this far apart.
constexpr auto kDialSpacing = 2s;

struct Replies {
  std::size_t retry = 0, other = 0;
};

bool is_retry(std::span<const std::uint8_t> d) { return !d.empty() && (d[0] & 0x80) && (d[0] & 0x30) == 0x30; }

// Long-header packets waiting on `fd`, by type; the rest of the queue is
// dropped unread.
Replies drain(int fd) {
  Replies r;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 1) break;
    if (!(buf[0] & 0x80)) continue;
    if (is_retry(std::span(buf.data(), static_cast<std::size_t>(got)))) ++r.retry;
    else ++r.other;
  }
  return r;
}

int replay(int argc, char** argv) {
  if (argc > 6) benchargs::too_many(kProg, argv[6], "replay takes at most four");
  const int sockets = int(argc > 2 ? benchargs::whole(kProg, "sockets", argv[2], 1, 4096) : 16);
  const int dials = int(argc > 3 ? benchargs::whole(kProg, "honest dials", argv[3], 1, 10'000) : 8);
  const int per_socket = int(argc > 4 ? benchargs::whole(kProg, "Initials/s per socket", argv[4], 1, 100'000) : 20);
  const auto distinct =
      std::size_t(argc > 5 ? benchargs::whole(kProg, "distinct Initials", argv[5], 1, 10'000'000) : 4000);

  benchcleanup::Helper child;
  auto server = qel::bench::fork_endpoint_child(serve, child);
  if (!server) no_server();
  auto port = std::stoi(std::get<IpAddr>(server->addrs[0]).text.substr(10));
  auto flood = capture_initials(distinct);
  fmt::print("captured {} distinct Initials of {} bytes\n", flood.size(), flood.empty() ? 0 : flood[0].size());

  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    sockaddr_in bound{};
    fds.push_back(udp_socket(bound));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<unsigned short>(port));

  // Paced in 10 ms ticks; replies are drained as the flood goes, so the
  // sockets' queues never overflow.
  std::atomic<std::size_t> sent{0};
  Replies seen;
  benchcleanup::Thread sender([&](std::stop_token stop) {
    const double per_tick = static_cast<double>(sockets * per_socket) / 100.0;
    double owed = 0;
    std::size_t next = 0;
    auto tick = Clock::now();
    while (!stop.stop_requested()) {
      owed += per_tick;
      for (; owed >= 1; owed -= 1) {
        const auto& d = flood[next % flood.size()];
        ::sendto(fds[next % fds.size()], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++next;
      }
      sent = next;
      for (int fd : fds) {
        auto r = drain(fd);
        seen.retry += r.retry;
        seen.other += r.other;
      }
      tick += 10ms;
      std::this_thread::sleep_until(tick);
    }
  });
  std::this_thread::sleep_for(2s);  // the flood has taken whatever it can

  Runtime rt;
  auto client = must_bind(rt, {});
  auto start = Clock::now();
  auto results = rt.block_on([](Endpoint c, EndpointAddr s, int count) -> Task<std::vector<double>> {
    std::vector<double> out;  // ms, or -1 for a failed dial
    auto first = Clock::now();
    for (int i = 0; i < count; ++i) {
      // Spread over more than a handshake time-out, so the flood's own
      // slots expire and are fought for again while the dials go on.
      auto due = first + i * kDialSpacing;
      if (Clock::now() < due) co_await sleep_for(due - Clock::now());
      auto t = Clock::now();
      auto conn = co_await c.connect(s, kAlpn);
      if (!conn) {
        fmt::print("  dial {}: failed after {:.0f} ms: {}\n", i, ms_since(t), conn.error().text);
        out.push_back(-1);
        continue;
      }
      out.push_back(ms_since(t));
      conn->close(0, "");
    }
    co_return out;
  }(client, *server, dials));
  double secs = ms_since(start) / 1000;
  sender.stop();

  std::vector<double> ok;
  for (double v : results) {
    if (v >= 0) ok.push_back(v);
  }
  fmt::print("replay: {} sockets x {} Initials/s = {} Initials/s ({:.2f} MB/s); {} sent in {:.1f} s\n", sockets,
             per_socket, sockets * per_socket,
             static_cast<double>(sockets * per_socket) * static_cast<double>(flood[0].size()) / 1e6, sent.load(),
             secs + 2);
  fmt::print("honest: {} of {} handshakes succeeded; median {:.3f} ms, max {:.3f} ms\n", ok.size(), results.size(),
             percentile(ok, 0.5), percentile(ok, 1.0));
  fmt::print("flooding sockets got back: {} Retry, {} other long-header packets\n", seen.retry, seen.other);
  fmt::print("server memory: RSS {} kB, peak {} kB\n", status_kb(child.pid(), "VmRSS"),
             status_kb(child.pid(), "VmHWM"));
  for (int fd : fds) ::close(fd);
  return ok.size() == results.size() ? 0 : 3;
}

// What one flooding process of the stall mode did, in memory it shares
// with the parent.
struct StallCount {
  std::atomic<std::uint64_t> opened{0};   // handshakes begun, each from a source port of its own
  std::atomic<std::uint64_t> retried{0};  // Retries the client answered
  std::atomic<std::uint64_t> built{0};    // handshakes the endpoint built (then left to stall)
};

// A port that gets no first flight by then gives up waiting for one.
constexpr auto kStallWait = 3s;
// Honest dials of the stall mode start this far apart.
constexpr auto kStallDialSpacing = 500ms;

// One handshake that answers the Retry and stalls: a real client dials
// through a relay port of its own, and once the endpoint sends a packet
// that is not a Retry (it has built the handshake), the port closes, so
// nothing more passes either way.
Task<void> stall_one(Endpoint dialler, EndpointAddr server, asio::ip::udp::endpoint server_ep, StallCount* count) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket port(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EndpointAddr via{server.id, {IpAddr{fmt::format("127.0.0.1:{}", port.local_endpoint().port())}}};
  TaskSet<bool> dial(ex);  // dropped before the port closes: the client is abandoned
  dial.spawn([](Endpoint e, EndpointAddr a) -> Task<bool> { co_return (co_await e.connect(a, kAlpn)).has_value(); }(
      dialler, via));
  ++count->opened;
  (void)co_await with_timeout(kStallWait, [](asio::ip::udp::socket* sock, asio::ip::udp::endpoint to,
                                             StallCount* c) -> Task<void> {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint client, from;
    for (;;) {
      auto n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      std::error_code ec;
      if (from != to) {
        client = from;
        sock->send_to(asio::buffer(buf.data(), n), to, 0, ec);
      } else if (is_retry(std::span(buf.data(), n))) {
        ++c->retried;
        sock->send_to(asio::buffer(buf.data(), n), client, 0, ec);
      } else {
        ++c->built;
        co_return;
      }
    }
  }(&port, server_ep, count));
}

// A flooding process: `per_second` stalled handshakes a second, paced in
// 10 ms ticks, until it is killed.
[[noreturn]] void stall_flood(EndpointAddr server, int per_second, StallCount* count) {
  Runtime rt;
  auto dialler = must_bind(rt, {});
  auto port = std::stoi(std::get<IpAddr>(server.addrs[0]).text.substr(10));
  asio::ip::udp::endpoint server_ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  rt.block_on([](Endpoint d, EndpointAddr s, asio::ip::udp::endpoint to, int rate, StallCount* c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const double per_tick = rate / 100.0;
    double owed = 0;
    auto tick = Clock::now();
    for (;;) {
      for (owed += per_tick; owed >= 1; owed -= 1) spawn_detached(ex, stall_one(d, s, to, c));
      tick += 10ms;
      if (tick > Clock::now()) co_await sleep_for(tick - Clock::now());
    }
  }(dialler, server, server_ep, per_second, count));
  std::_Exit(0);
}

// Dial `n`, started at `due`: its time in ms, or -1 when it failed.
Task<std::pair<int, double>> timed_dial(int n, Endpoint client, EndpointAddr server, Clock::time_point due) {
  co_await sleep_for(due - Clock::now());
  auto t = Clock::now();
  auto conn = co_await client.connect(server, kAlpn);
  if (!conn) {
    fmt::print("  dial {}: failed after {:.0f} ms: {}\n", n, ms_since(t), conn.error().text);
    co_return std::pair{n, -1.0};
  }
  double ms = ms_since(t);
  conn->close(0, "");
  co_return std::pair{n, ms};
}

int stall(int argc, char** argv) {
  if (argc > 6) benchargs::too_many(kProg, argv[6], "stall takes at most four");
  const int processes = int(argc > 2 ? benchargs::whole(kProg, "processes", argv[2], 1, 1024) : 8);
  const int per_process =
      int(argc > 3 ? benchargs::whole(kProg, "handshakes/s per process", argv[3], 1, 100'000) : 50);
  const int dials = int(argc > 4 ? benchargs::whole(kProg, "honest dials", argv[4], 1, 10'000) : 20);
  std::string honest_ip = argc > 5 ? argv[5] : "127.0.0.1";
  if (auto why = unbindable(honest_ip)) {
    benchargs::refuse(kProg, fmt::format("honest client IP {}: {}", honest_ip, *why));
  }

  // Fork every process before any runtime thread exists in this one.
  benchcleanup::Helper child;
  auto server = qel::bench::fork_endpoint_child(serve, child);
  if (!server) no_server();
  void* shared = ::mmap(nullptr, sizeof(StallCount) * static_cast<std::size_t>(processes), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  auto* counts = new (shared) StallCount[processes];
  std::vector<benchcleanup::Helper> flooders;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = benchcleanup::fork_helper();
    if (pid < 0) return 1;
    if (pid == 0) stall_flood(*server, per_process, &counts[i]);
    flooders.emplace_back(pid);
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(2s);  // the flood has taken whatever it can

  std::vector<double> results;  // ms, or -1 for a failed dial
  {
    Runtime rt;
    auto client = must_bind(rt, {}, honest_ip + ":0");
    results = rt.block_on([](Endpoint c, EndpointAddr s, int count) -> Task<std::vector<double>> {
      auto ex = co_await asio::this_coro::executor;
      TaskSet<std::pair<int, double>> set(ex);
      auto first = Clock::now();
      for (int i = 0; i < count; ++i) {
        set.spawn(timed_dial(i, c, s, first + i * kStallDialSpacing));
      }
      std::vector<double> out(static_cast<std::size_t>(count), -1);
      while (auto end = co_await set.next()) {
        if (*end) out[static_cast<std::size_t>((*end)->first)] = (*end)->second;
      }
      co_return out;
    }(client, *server, dials));
  }
  double secs = ms_since(start) / 1000;
  flooders.clear();

  std::uint64_t opened = 0, retried = 0, built = 0;
  for (int i = 0; i < processes; ++i) {
    opened += counts[i].opened;
    retried += counts[i].retried;
    built += counts[i].built;
  }
  std::vector<double> ok;
  std::string times;
  for (double v : results) {
    if (v >= 0) ok.push_back(v);
    times += v >= 0 ? fmt::format(" {:.1f}", v) : std::string(" failed");
  }
  fmt::print("stall: {} processes x {} handshakes/s = {}/s from 127.0.0.1, each from a source port of its own; "
             "{} opened in {:.1f} s, {} Retries answered, {} built by the endpoint and left to stall\n",
             processes, per_process, processes * per_process, opened, secs, retried, built);
  fmt::print("honest from {}: {} of {} handshakes succeeded; median {:.3f} ms, max {:.3f} ms\n", honest_ip, ok.size(),
             results.size(), percentile(ok, 0.5), percentile(ok, 1.0));
  fmt::print("honest times (ms):{}\n", times);
  fmt::print("server memory: RSS {} kB, peak {} kB\n", status_kb(child.pid(), "VmRSS"),
             status_kb(child.pid(), "VmHWM"));
  ::munmap(shared, sizeof(StallCount) * static_cast<std::size_t>(processes));
  return ok.size() == results.size() ? 0 : 3;
}

// The mode the command line names, run; its exit status.
int run_mode(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "replay") return replay(argc, argv);
  if (mode == "stall") return stall(argc, argv);
  // No mode: the flood, whose arguments are numbers. What starts like a
  // number ("-5" too) is read as the count, and refused as one if it is not.
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const std::string_view unsigned_part =
      mode.starts_with('-') || mode.starts_with('+') ? mode.substr(1) : mode;
  if (!mode.empty() && (unsigned_part.empty() || !digit(unsigned_part[0]))) {
    benchargs::unknown_mode(kProg, mode, kModeNames, "none (the flood, then numbers)");
  }
  if (argc > 3) {
    benchargs::too_many(kProg, argv[3], "without a mode, the two are initials and honest handshakes");
  }
  const auto initials =
      std::size_t(argc > 1 ? benchargs::whole(kProg, "initials", argv[1], 1, 10'000'000) : 10'000);
  const int shakes = int(argc > 2 ? benchargs::whole(kProg, "honest handshakes", argv[2], 1, 100'000) : 200);

  // Fork before any runtime thread exists in this process.
  benchcleanup::Helper child;
  auto server = qel::bench::fork_endpoint_child(serve, child);
  if (!server) no_server();
  auto port = std::stoi(std::get<IpAddr>(server->addrs[0]).text.substr(10));

  auto flood = capture_initials(initials);
  fmt::print("captured {} distinct Initials of {} bytes\n", flood.size(), flood.empty() ? 0 : flood[0].size());

  Runtime rt;
  auto client = must_bind(rt, {});
  auto idle = honest_handshakes(rt, client, *server, shakes);
  long rss_idle = status_kb(child.pid(), "VmRSS");
  fmt::print("idle: handshake median {:.3f} ms, p90 {:.3f} ms, max {:.3f} ms; server RSS {} kB\n",
             percentile(idle, 0.5), percentile(idle, 0.9), percentile(idle, 1.0), rss_idle);

  // One socket sends the whole flood as fast as it can, while the honest
  // client keeps connecting.
  sockaddr_in from{};
  int attacker = udp_socket(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<unsigned short>(port));
  std::atomic<double> flood_ms{0};
  auto start = Clock::now();
  benchcleanup::Thread sender([&] {
    for (const auto& d : flood) {
      ::sendto(attacker, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    flood_ms = ms_since(start);
  });
  auto during = honest_handshakes(rt, client, *server, shakes);
  double honest_ms = ms_since(start);
  sender.join();
  long rss_after = status_kb(child.pid(), "VmRSS");
  long hwm = status_kb(child.pid(), "VmHWM");
  fmt::print("flood: {} Initials sent in {:.1f} ms from one socket\n", flood.size(), flood_ms.load());
  fmt::print("during: {} handshakes in {:.1f} ms: median {:.3f} ms ({:.1f}x idle), p90 {:.3f} ms, max {:.3f} ms\n",
             during.size(), honest_ms, percentile(during, 0.5), percentile(during, 0.5) / percentile(idle, 0.5),
             percentile(during, 0.9), percentile(during, 1.0));
  fmt::print("server memory: RSS {} kB idle, {} kB after the flood, peak {} kB\n", rss_idle, rss_after, hwm);
  std::this_thread::sleep_for(std::chrono::milliseconds(DEFAULT_HANDSHAKE_TIMEOUT) + 1s);
  auto later = honest_handshakes(rt, client, *server, shakes);
  fmt::print("after the handshake time-out: RSS {} kB; handshake median {:.3f} ms\n", status_kb(child.pid(), "VmRSS"),
             percentile(later, 0.5));
  ::close(attacker);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  benchargs::help_if_asked(argc, argv, kUsage);
  benchcleanup::run([&] { return run_mode(argc, argv); });
}
