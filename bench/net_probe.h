// Pieces the network benchmarks share: a broker with a default network host
// in a child process whose owner adopts every mesh connection peers dial to
// it, broker clients, network hosts and a bare QUIC peer in the benchmark's
// own process, and the child's resident memory.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cleanup.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/nethost.h"
#include "daemon/transport.h"
#include "net/endpoint.h"
#include "proto/identity.h"

namespace qel::bench {

// The run failed: said on standard error, and the one way out (exit status
// 1) ends what it made, from whichever thread (benchcleanup::fail).
[[noreturn]] inline void die(const std::string& what) { benchcleanup::fail(what); }

inline void put(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("pipe write");
}

// One line from a pipe (without its end).
inline std::string get_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A "Vm...:" line of a process's status in KiB ("VmRSS", "VmSize"), 0 when
// there is none (the process has gone).
inline std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

inline std::uint64_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

inline double mib(std::uint64_t kib) { return double(kib) / 1024.0; }

// Samples a process's resident set until destroyed; keeps the peak.
struct Sampler {
  explicit Sampler(pid_t p)
      : pid(p), thread([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak = std::max<std::uint64_t>(peak, rss_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Sampler() { thread.stop(); }
  pid_t pid;
  std::atomic<std::uint64_t> peak{0};
  benchcleanup::Thread thread;
};

// The host's owner: adopts every mesh connection dialed to it, on a thread
// of its own, as long as the host lives. The thread holds the endpoint only
// while it holds the host: a handle that outlived the host's runtime would
// post its release to a runtime that is gone.
inline void adopt_every_mesh_conn(const std::shared_ptr<NetHost>& host) {
  benchcleanup::detached([weak = std::weak_ptr<NetHost>(host)] {
    for (;;) {
      auto h = weak.lock();
      if (!h) return;
      auto conn =
          h->runtime().block_on([](quic::Endpoint e) -> quic::Task<IoResult<quic::Connection>> {
            co_return co_await e.accept(std::string(endpoint::MESH_ALPN));
          }(endpoint::clone_handle(h->endpoint())));
      if (!conn) return;
      (void)h->adopt(std::move(*conn));  // a refusal closes it
    }
  });
}

inline std::shared_ptr<NetHost> must_build_host() {
  auto host = NetHost::build(NetHostConfig(identity::generate_secret_key()));
  if (!host) die("host: " + host.error().text);
  return *host;
}

inline quic::EndpointAddr addr_of(const NetHost& host) {
  auto a = quic::endpoint_addr_from_json(host.endpoint_addr());
  if (!a) die("host address");
  return *a;
}

inline platform::Stream must_connect(const std::string& name) {
  auto s = transport::connect(name);
  if (!s) die("connect: " + s.error().text);
  if (!codec::write_frame(*s, Envelope::make("hello", Json{{"protocol_version", 1}, {"role", "brain"}})))
    die("hello");
  return std::move(*s);
}

inline void send(const platform::Stream& s, const std::string& kind, Json payload = nullptr) {
  if (!codec::write_frame(s, Envelope::make(kind, std::move(payload)))) die("send " + kind);
}

inline Envelope next(const platform::Stream& s) {
  auto env = codec::read_frame(s);
  if (!env) die("read: " + env.error().text);
  return std::move(*env);
}

inline Envelope call(const platform::Stream& s, const std::string& kind, Json payload = nullptr) {
  send(s, kind, std::move(payload));
  return next(s);
}

inline std::uint64_t conn_count(const platform::Stream& client) {
  return call(client, "net-status").payload["conn_count"].get<std::uint64_t>();
}

// The resident set once it has settled: no lower by more than 512 KiB for
// a second (at most ten seconds), so that memory handed back a little
// after the work counts.
inline std::uint64_t settled_rss_kib(pid_t pid) {
  std::uint64_t low = rss_kib(pid);
  auto since = std::chrono::steady_clock::now();
  const auto give_up = since + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() - since < std::chrono::seconds(1) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = rss_kib(pid);
    if (now + 512 < low) since = std::chrono::steady_clock::now();
    low = std::min(low, now);
  }
  return rss_kib(pid);
}

// Pins the calling process (and the threads it starts from now on) to
// `cpus`; an empty list leaves it be.
inline void pin_to(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

// How a Victim's broker runs.
struct VictimOptions {
  // The CPUs it may run on; empty: any.
  std::vector<int> cpus;
  // The bound on its address space (RLIMIT_AS), in MiB; 0: none.
  std::uint64_t as_limit_mib = 0;
  // Its standard error kept in its folder (Victim::last_stderr_line).
  bool stderr_to_file = false;
};

// A broker with a default network host in a child process, adopting every
// mesh connection; its socket name and its host's address. Its data and
// socket live in a temporary folder of its own (this process's QEL_HOME and
// XDG_RUNTIME_DIR from then on); the child is killed and the folder removed
// when the Victim goes, or on any way out.
struct Victim {
  explicit Victim(const std::vector<int>& cpus = {}) : Victim(VictimOptions{cpus}) {}
  explicit Victim(const VictimOptions& o) {
    auto d = benchcleanup::private_home("qel-net-probe-");
    if (!d) die(d.error());
    dir = std::move(*d);
    name = fmt::format("qel-net-probe-{}", ::getpid());
    int up[2];
    if (::pipe(up) != 0) die("pipe");
    const pid_t pid = benchcleanup::fork_helper();
    if (pid == 0) {
      ::close(up[0]);
      benchcleanup::run([&] {
        if (o.stderr_to_file) {
          const int fd =
              ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) die("broker's standard error");
          ::close(fd);
        }
        if (o.as_limit_mib > 0) {
          const rlim_t bytes = rlim_t(o.as_limit_mib) << 20;
          const rlimit lim{bytes, bytes};
          if (::setrlimit(RLIMIT_AS, &lim) != 0)
            die(fmt::format("setrlimit: {}", std::strerror(errno)));
        }
        pin_to(o.cpus);
        auto host = must_build_host();
        adopt_every_mesh_conn(host);
        auto b = Broker::bind_with_net(name, dir.path() / "home" / "effects.log", host);
        if (!b) die("broker: " + b.error().text);
        put(up[1], host->endpoint_addr().dump() + "\n");
        (void)Broker::serve(*b);
      });
    }
    ::close(up[1]);
    if (pid < 0) {
      ::close(up[0]);
      die("fork");
    }
    broker = benchcleanup::Helper(pid);
    // Empty when the child failed: it has said why on standard error.
    const std::string line = get_line(up[0]);
    ::close(up[0]);
    const auto json = Json::parse(line, nullptr, false);
    if (json.is_discarded()) {
      const std::string said = o.stderr_to_file ? last_stderr_line() : "";
      die(said.empty() ? "the broker did not start" : "the broker did not start: " + said);
    }
    auto a = quic::endpoint_addr_from_json(json);
    if (!a) die("the broker's address: " + line);
    addr = *a;
  }

  pid_t pid() const { return broker.pid(); }

  std::filesystem::path stderr_path() const { return dir.path() / "broker.err"; }
  // The last line the broker wrote on its standard error (when kept), or "".
  std::string last_stderr_line() const {
    std::ifstream in(stderr_path());
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last;
  }

  benchcleanup::TempDir dir;
  std::string name;
  benchcleanup::Helper broker;
  quic::EndpointAddr addr;
};

// A bare QUIC endpoint with a fresh key, bound on `rt`.
inline quic::Endpoint bind_peer_endpoint(quic::Runtime& rt, std::string bind_addr = "127.0.0.1:0") {
  quic::EndpointConfig cfg;
  cfg.secret = quic::generate_secret();
  cfg.bind_addr = std::move(bind_addr);
  cfg.alpns = {std::string(endpoint::MESH_ALPN)};
  auto e = rt.block_on([](asio::any_io_executor x, quic::EndpointConfig c) -> quic::Task<IoResult<quic::Endpoint>> {
    co_return quic::Endpoint::bind(x, std::move(c));
  }(rt.executor(), std::move(cfg)));
  if (!e) die("peer endpoint: " + e.error().text);
  return std::move(*e);
}

// A bare QUIC peer with a key of its own, on a runtime of its own.
struct Peer {
  Peer() : ep(bind_peer_endpoint(rt)) {}
  ~Peer() {
    rt.block_on([](quic::Endpoint e) -> quic::Task<void> {
      e.close();
      co_return;
    }(std::move(ep)));
  }
  quic::Runtime rt;
  quic::Endpoint ep;
};

}  // namespace qel::bench
