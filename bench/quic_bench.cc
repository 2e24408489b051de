// QUIC layer benchmark on loopback: handshake latency (connect until the
// handshake is confirmed) and one-stream bulk throughput between two
// processes, each next to a plain TCP loopback baseline from the same run.
// Usage: kUsage below, which --help prints.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "cleanup.h"
#include "quic_bulk.h"

using namespace qel::quic;
using namespace qel::bench;

namespace {

constexpr std::string_view kProg = "quic_bench";

constexpr std::string_view kUsage =
    "usage: quic_bench [bulk MiB [handshakes]]\n"
    "  bulk MiB    sent on one stream, QUIC and then TCP [512]\n"
    "  handshakes  QUIC handshakes and TCP connects timed [200]\n";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
      if (!conn) benchcleanup::fail("connect: " + conn.error().text);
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
    benchcleanup::fail(fmt::format("a TCP listener on loopback: {}", std::strerror(errno)));
  }
  return {ls, a};
}

std::vector<double> tcp_handshakes(int n) {
  auto [ls, a] = tcp_loopback_listener(64);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      benchcleanup::fail(fmt::format("TCP connect: {}", std::strerror(errno)));
    int s = ::accept(ls, nullptr, nullptr);
    out.push_back(ms_since(t));
    ::close(s);
    ::close(c);
  }
  ::close(ls);
  return out;
}

double tcp_bulk_mbps(std::size_t bytes) {
  auto [ls, a] = tcp_loopback_listener(1);
  const pid_t pid = benchcleanup::fork_helper();
  if (pid < 0) benchcleanup::fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    char ack = 1;
    if (::write(s, &ack, 1) != 1) std::_Exit(1);
    ::close(s);
    std::_Exit(0);
  }
  benchcleanup::Helper child(pid);
  ::close(ls);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    benchcleanup::fail(fmt::format("TCP connect: {}", std::strerror(errno)));
  std::vector<char> block(kWrite, 0x5a);
  auto t = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kWrite) {
    std::size_t off = 0;
    while (off < block.size()) {
      ssize_t w = ::write(c, block.data() + off, block.size() - off);
      if (w <= 0) benchcleanup::fail("the TCP receiver went away");
      off += static_cast<std::size_t>(w);
    }
  }
  ::shutdown(c, SHUT_WR);
  char ack = 0;
  if (::read(c, &ack, 1) != 1) benchcleanup::fail("the TCP receiver did not acknowledge the end");
  double secs = ms_since(t) / 1000;
  ::close(c);
  (void)child.wait();
  return static_cast<double>(bytes) / secs / 1e6;
}

// Every figure, one after another.
void run(std::size_t mib, int shakes) {
  // Fork before any runtime thread exists in this process.
  double quic_mbps = quic_bulk(mib << 20).mbps;
  double tcp_mbps = tcp_bulk_mbps(mib << 20);
  auto q = quic_handshakes(shakes);
  auto t = tcp_handshakes(shakes);
  double qm = median(q), tm = median(t);
  std::sort(q.begin(), q.end());
  fmt::print(
      "handshake (loopback, until confirmed, {} runs): median {:.3f} ms, p90 {:.3f} ms; "
      "TCP connect+accept median {:.3f} ms; ratio {:.1f}x\n",
      shakes, qm, q[q.size() * 9 / 10], tm, tm > 0 ? qm / tm : 0);
  fmt::print(
      "bulk (one stream, two processes, {} MiB): QUIC {:.1f} MB/s, TCP {:.1f} MB/s, QUIC/TCP "
      "{:.3f}\n",
      mib, quic_mbps, tcp_mbps, tcp_mbps > 0 ? quic_mbps / tcp_mbps : 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  benchargs::help_if_asked(argc, argv, kUsage);
  if (argc > 3) benchargs::too_many(kProg, argv[3], "the two are bulk MiB and handshakes");
  const auto mib = std::size_t(argc > 1 ? benchargs::whole(kProg, "bulk MiB", argv[1], 1, 65536) : 512);
  const int shakes = int(argc > 2 ? benchargs::whole(kProg, "handshakes", argv[2], 1, 100'000) : 200);
  benchcleanup::run([&] { run(mib, shakes); });
}
