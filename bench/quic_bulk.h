// One-stream QUIC bulk transfer between two processes on loopback, shared by
// the QUIC benchmark and the network-host benchmark (which sets its full path
// beside this figure). Fork before any runtime thread exists in the process.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "quic/endpoint.h"

namespace qel::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kWrite = 256 * 1024;  // bytes per write
inline const std::string kAlpn = "bench/0";

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU seconds (user and system) of this process and of its waited-for children.
inline double cpu_seconds() {
  auto secs = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return secs(self) + secs(children);
}

// Throughput and CPU cost of one transfer, both processes together.
struct BulkFigure {
  double mbps = 0;          // payload MB (10^6 bytes) per second
  double cpu_s_per_gb = 0;  // CPU seconds per GB (10^9 bytes) of payload
};

inline BulkFigure figure(std::size_t bytes, double secs, double cpu) {
  if (secs <= 0) return {};
  return {static_cast<double>(bytes) / secs / 1e6, cpu / (static_cast<double>(bytes) / 1e9)};
}

// An endpoint on `bind_addr`, or the run fails (exit status 1).
inline quic::Endpoint must_bind(quic::Runtime& rt, std::vector<std::string> alpns,
                                std::string bind_addr = "127.0.0.1:0") {
  quic::EndpointConfig cfg;
  cfg.secret = quic::generate_secret();
  cfg.alpns = std::move(alpns);
  cfg.bind_addr = std::move(bind_addr);
  auto ep = quic::Endpoint::bind(rt.executor(), cfg);
  if (!ep) benchcleanup::fail(fmt::format("bind {}: {}", cfg.bind_addr, ep.error().text));
  return *ep;
}

// The receiving process: reads everything, then answers one byte.
[[noreturn]] inline void quic_sink(int report_fd) {
  quic::Runtime rt;
  auto server = must_bind(rt, {kAlpn});
  auto text = quic::to_json(server.addr()).dump();
  if (::write(report_fd, text.data(), text.size()) < 0) std::_Exit(1);
  ::close(report_fd);
  rt.block_on([](quic::Endpoint s) -> quic::Task<void> {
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

// Forks a helper that runs `serve(fd)`: it writes its endpoint's address as
// JSON to fd and never returns. The parent gets the helper and that address,
// or nothing when the helper did not report one (it has said why).
// Fork before any runtime thread exists in this process.
template <class Serve>
std::optional<quic::EndpointAddr> fork_endpoint_child(Serve serve, benchcleanup::Helper& child) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = benchcleanup::fork_helper();
  if (pid == 0) {
    ::close(fds[0]);
    serve(fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  child = benchcleanup::Helper(pid);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  const auto json = nlohmann::ordered_json::parse(std::string(buf, n > 0 ? std::size_t(n) : 0), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  auto addr = quic::endpoint_addr_from_json(json);
  if (!addr) return std::nullopt;
  return *addr;
}

// `bytes` through one stream to a child process; the time runs from the
// first write to the receiver's acknowledgement of the end.
inline BulkFigure quic_bulk(std::size_t bytes) {
  const double cpu_before = cpu_seconds();
  benchcleanup::Helper child;
  auto addr = fork_endpoint_child(quic_sink, child);
  if (!addr) benchcleanup::fail("the receiving process did not start");
  double secs = 0;
  {
    quic::Runtime rt;
    auto client = must_bind(rt, {});
    secs = rt.block_on(
        [](quic::Endpoint c, quic::EndpointAddr to, std::size_t total) -> quic::Task<double> {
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
          double s = ms_since(t) / 1000;
          conn->close(0, "done");
          co_return s;
        }(client, *addr, bytes));
  }
  if (secs <= 0) benchcleanup::fail("the transfer to the receiving process failed");
  (void)child.wait();
  return figure(bytes, secs, cpu_seconds() - cpu_before);
}

}  // namespace qel::bench
