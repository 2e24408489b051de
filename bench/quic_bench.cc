// QUIC layer benchmark on loopback: handshake latency (connect until the
// handshake is confirmed) and one-stream bulk throughput between two
// processes, each next to a plain TCP loopback baseline from the same run.
// Usage: quic_bench [bulk MiB, default 512] [handshakes, default 200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quic/endpoint.h"

using namespace qel::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWrite = 256 * 1024;  // bytes per write
const std::string kAlpn = "bench/0";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Endpoint must_bind(Runtime& rt, std::vector<std::string> alpns) {
  EndpointConfig cfg;
  cfg.secret = generate_secret();
  cfg.alpns = std::move(alpns);
  auto ep = Endpoint::bind(rt.executor(), cfg);
  if (!ep) {
    fmt::print(stderr, "bind: {}\n", ep.error().text);
    std::exit(1);
  }
  return *ep;
}

std::vector<double> quic_handshakes(int n) {
  Runtime rt;
  auto server = must_bind(rt, {kAlpn});
  auto client = must_bind(rt, {});
  return rt.block_on([](Endpoint s, Endpoint c, int count) -> Task<std::vector<double>> {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      auto t = Clock::now();
      auto conn = co_await c.connect(s.addr(), kAlpn);
      out.push_back(ms_since(t));
      if (!conn) {
        fmt::print(stderr, "connect: {}\n", conn.error().text);
        std::exit(1);
      }
      auto in = co_await s.accept(kAlpn);
      conn->close(0, "");
    }
    co_return out;
  }(server, client, n));
}

// A TCP listener on an ephemeral loopback port, and its address.
std::pair<int, sockaddr_in> tcp_loopback_listener(int backlog) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, backlog) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::exit(1);
  }
  return {ls, a};
}

std::vector<double> tcp_handshakes(int n) {
  auto [ls, a] = tcp_loopback_listener(64);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    int s = ::accept(ls, nullptr, nullptr);
    out.push_back(ms_since(t));
    ::close(s);
    ::close(c);
  }
  ::close(ls);
  return out;
}

// The receiving process: reads everything, then answers one byte.
[[noreturn]] void quic_sink(int report_fd) {
  Runtime rt;
  auto server = must_bind(rt, {kAlpn});
  auto text = to_json(server.addr()).dump();
  if (::write(report_fd, text.data(), text.size()) < 0) std::exit(1);
  ::close(report_fd);
  rt.block_on([](Endpoint s) -> Task<void> {
    auto in = co_await s.accept(kAlpn);
    if (!in) co_return;
    auto bi = co_await in->accept_bi();
    if (!bi) co_return;
    for (;;) {
      auto chunk = co_await bi->recv.read(1 << 20);
      if (!chunk || !*chunk) break;
    }
    std::vector<std::uint8_t> ack{1};
    (void)co_await bi->send.write_all(ack);
    (void)bi->send.finish();
    (void)co_await bi->send.finished();
    co_await in->closed();
  }(server));
  std::_Exit(0);
}

double quic_bulk_mbps(std::size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    quic_sink(fds[1]);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  auto addr = endpoint_addr_from_json(nlohmann::ordered_json::parse(std::string(buf, n > 0 ? n : 0)));
  if (!addr) std::exit(1);
  double mbps = 0;
  {
    Runtime rt;
    auto client = must_bind(rt, {});
    mbps = rt.block_on([](Endpoint c, EndpointAddr to, std::size_t total) -> Task<double> {
      auto conn = co_await c.connect(to, kAlpn);
      if (!conn) co_return 0;
      auto bi = co_await conn->open_bi();
      if (!bi) co_return 0;
      std::vector<std::uint8_t> block(kWrite, 0x5a);
      auto t = Clock::now();
      for (std::size_t sent = 0; sent < total; sent += kWrite) {
        if (!co_await bi->send.write_all(block)) co_return 0;
      }
      (void)bi->send.finish();
      std::vector<std::uint8_t> ack(1);
      if (!co_await bi->recv.read_exact(ack)) co_return 0;
      double secs = ms_since(t) / 1000;
      conn->close(0, "done");
      co_return static_cast<double>(total) / secs / 1e6;
    }(client, *addr, bytes));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return mbps;
}

double tcp_bulk_mbps(std::size_t bytes) {
  auto [ls, a] = tcp_loopback_listener(1);
  pid_t child = ::fork();
  if (child == 0) {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    char ack = 1;
    if (::write(s, &ack, 1) != 1) std::_Exit(1);
    ::close(s);
    std::_Exit(0);
  }
  ::close(ls);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  std::vector<char> block(kWrite, 0x5a);
  auto t = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kWrite) {
    std::size_t off = 0;
    while (off < block.size()) {
      ssize_t w = ::write(c, block.data() + off, block.size() - off);
      if (w <= 0) std::exit(1);
      off += static_cast<std::size_t>(w);
    }
  }
  ::shutdown(c, SHUT_WR);
  char ack = 0;
  if (::read(c, &ack, 1) != 1) std::exit(1);
  double secs = ms_since(t) / 1000;
  ::close(c);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<double>(bytes) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int shakes = argc > 2 ? std::atoi(argv[2]) : 200;
  // Fork before any runtime thread exists in this process.
  double quic_mbps = quic_bulk_mbps(mib << 20);
  double tcp_mbps = tcp_bulk_mbps(mib << 20);
  auto q = quic_handshakes(shakes);
  auto t = tcp_handshakes(shakes);
  double qm = median(q), tm = median(t);
  std::sort(q.begin(), q.end());
  fmt::print("handshake (loopback, until confirmed, {} runs): median {:.3f} ms, p90 {:.3f} ms; "
             "TCP connect+accept median {:.3f} ms; ratio {:.1f}x\n",
             shakes, qm, q[q.size() * 9 / 10], tm, tm > 0 ? qm / tm : 0);
  fmt::print("bulk (one stream, two processes, {} MiB): QUIC {:.1f} MB/s, TCP {:.1f} MB/s, QUIC/TCP {:.3f}\n", mib,
             quic_mbps, tcp_mbps, tcp_mbps > 0 ? quic_mbps / tcp_mbps : 0);
  return 0;
}
