// Memory a hostile peer or client can make a broker's network host keep. A
// broker with a default network host runs in a child process; this process
// plays a peer written on the QUIC layer with its own key, and a local
// client, and samples the child's resident set throughout:
//   peer    many connections at once (past the host's connection bound), each
//           opening 100 streams (past the per-connection bound), a few of them
//           sent past the per-stream byte bound; then the peer goes
//   dials   repeated dials, one short finished stream each, each connection
//           closed at once (finished streams of closed connections)
//   opens   a client looping over "net-stream-open" on the loopback connection
//   churn   a client opening loopback pairs and finishing both ends
// Each phase prints the peak and the figure once it is over, beside the
// empty broker's. Usage:
//   net_mem_bench [--conns N] [--streams N] [--kib N] [--big N] [--dials N] [--opens N] [--churn N]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/nethost.h"
#include "daemon/transport.h"
#include "net/endpoint.h"
#include "proto/identity.h"

using namespace qel;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "net_mem_bench: {}\n", what);
  std::_Exit(1);
}

struct Options {
  int conns = 140;       // at once
  int streams = 100;     // per connection
  std::size_t kib = 32;  // per ordinary stream
  int big = 2;           // streams per connection sent 2 MiB each
  int dials = 300;
  int opens = 4000;
  int churn = 2000;
};

void put(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("pipe write");
}

std::string get_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double mib(std::uint64_t kib) { return double(kib) / 1024.0; }

quic::Task<void> adopt_all(quic::Endpoint ep, NetHostSharedPtr shared) {
  for (;;) {
    auto conn = co_await ep.accept(std::string(endpoint::MESH_ALPN));
    if (!conn) co_return;
    (void)nethost::register_conn(shared, *conn, {}, ConnOrigin::Adopted);  // a refusal closes it
  }
}

// The victim: a broker with a default host that adopts every connection.
[[noreturn]] void victim(int to_parent, const std::string& name,
                         const std::filesystem::path& home) {
  auto host = NetHost::build(NetHostConfig(identity::generate_secret_key()));
  if (!host) die("host: " + host.error().text);
  quic::spawn_detached((*host)->shared()->ex, adopt_all((*host)->endpoint(), (*host)->shared()));
  auto broker = Broker::bind_with_net(name, home / "effects.log", *host);
  if (!broker) die("broker: " + broker.error().text);
  put(to_parent, (*host)->endpoint_addr().dump() + "\n");
  (void)Broker::serve(*broker);
  std::_Exit(0);
}

platform::Stream must_connect(const std::string& name) {
  auto s = transport::connect(name);
  if (!s) die("connect: " + s.error().text);
  if (!codec::write_frame(
          *s, Envelope::make("hello", Json{{"protocol_version", 1}, {"role", "brain"}})))
    die("hello");
  return std::move(*s);
}

Envelope call(const platform::Stream& s, const std::string& kind, Json payload = nullptr) {
  if (!codec::write_frame(s, Envelope::make(kind, std::move(payload)))) die("send " + kind);
  auto env = codec::read_frame(s);
  if (!env) die("read: " + env.error().text);
  return std::move(*env);
}

// Samples the child's resident set until stopped; keeps the peak.
struct Sampler {
  explicit Sampler(pid_t p)
      : pid(p), thread([this] {
          while (!stop) {
            peak = std::max<std::uint64_t>(peak, rss_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Sampler() {
    stop = true;
    thread.join();
  }
  pid_t pid;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> peak{0};
  std::thread thread;
};

struct PeerCounts {
  int connected = 0;
  int streams = 0;
  std::uint64_t bytes = 0;
};

quic::Task<void> hostile_conn(quic::Connection c, Options o, std::shared_ptr<PeerCounts> n) {
  std::vector<std::uint8_t> small(o.kib * 1024, 0x5a), big(2u << 20, 0xa5);
  for (int i = 0; i < o.streams; ++i) {
    auto bi = co_await c.open_bi();
    if (!bi) co_return;  // refused connection
    const auto& data = i < o.big ? big : small;
    if (!co_await bi->send.write_all(data)) co_return;
    (void)bi->send.finish();
    if (!co_await bi->send.finished()) co_return;  // the host has it all
    ++n->streams;
    n->bytes += data.size();
  }
}

quic::Task<void> one_dial(quic::Endpoint ep, quic::EndpointAddr to) {
  auto c = co_await endpoint::connect_net(ep, std::move(to));
  if (!c) co_return;
  if (auto bi = co_await c->open_bi()) {
    std::vector<std::uint8_t> data(1024, 1);
    if (co_await bi->send.write_all(data)) {
      (void)bi->send.finish();
      (void)co_await bi->send.finished();
    }
  }
  c->close(0, "done");
}

std::uint64_t conn_count(const platform::Stream& client) {
  return call(client, "net-status").payload["conn_count"].get<std::uint64_t>();
}

// Waits (at most 30 s) until the broker holds only `n` connections.
void await_conns(const platform::Stream& client, std::uint64_t n) {
  for (int i = 0; i < 3000 && conn_count(client) != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void report(const char* phase, std::uint64_t base, std::uint64_t peak, std::uint64_t after,
            std::string extra) {
  fmt::print(
      "{:<6} peak {:8.1f} MiB  after {:8.1f} MiB  (empty {:.1f} MiB; after - empty {:+.1f} MiB)  "
      "{}\n",
      phase, mib(peak), mib(after), mib(base), mib(after) - mib(base), extra);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--conns")
      o.conns = int(v);
    else if (k == "--streams")
      o.streams = int(v);
    else if (k == "--kib")
      o.kib = std::size_t(v);
    else if (k == "--big")
      o.big = int(v);
    else if (k == "--dials")
      o.dials = int(v);
    else if (k == "--opens")
      o.opens = int(v);
    else if (k == "--churn")
      o.churn = int(v);
    else
      die("unknown option " + k);
  }
  char tmpl[] = "/tmp/net-mem-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::filesystem::path home = tmpl;
  ::setenv("QEL_HOME", tmpl, 1);
  const std::string name = fmt::format("net-mem-bench-{}", ::getpid());

  int up[2];
  if (::pipe(up) != 0) die("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    victim(up[1], name, home);
  }
  ::close(up[1]);
  auto to = quic::endpoint_addr_from_json(Json::parse(get_line(up[0])));
  if (!to) die("victim address");
  auto client = must_connect(name);
  call(client, "net-status");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t base = rss_kib(child);
  fmt::print("empty broker with a network host: {:.1f} MiB\n", mib(base));

  quic::Runtime rt;
  auto ex = rt.executor();
  quic::EndpointConfig cfg;
  cfg.secret = quic::generate_secret();
  cfg.alpns = {std::string(endpoint::MESH_ALPN)};
  auto ep = rt.block_on(
      [](asio::any_io_executor x, quic::EndpointConfig c) -> quic::Task<IoResult<quic::Endpoint>> {
        co_return quic::Endpoint::bind(x, std::move(c));
      }(ex, std::move(cfg)));
  if (!ep) die("peer endpoint: " + ep.error().text);

  {  // peer: many connections, many streams, past every bound
    Sampler s(child);
    const auto t0 = std::chrono::steady_clock::now();
    auto keep = std::make_shared<std::vector<quic::Connection>>();
    auto counts = std::make_shared<PeerCounts>();
    rt.block_on([](asio::any_io_executor x, quic::Endpoint e, quic::EndpointAddr a, Options opt,
                   std::shared_ptr<std::vector<quic::Connection>> k,
                   std::shared_ptr<PeerCounts> n) -> quic::Task<void> {
      // Connected first, one after another (the endpoint takes few
      // handshakes from one address at once), then all sending at once.
      for (int i = 0; i < opt.conns; ++i) {
        auto c = co_await endpoint::connect_net(e, a);
        if (!c) continue;
        k->push_back(*c);
        ++n->connected;
      }
      quic::TaskSet<bool> set(x);
      for (auto& c : *k) {
        set.spawn([](quic::Task<void> t) -> quic::Task<bool> {
          co_await std::move(t);
          co_return true;
        }(hostile_conn(c, opt, n)));
      }
      for (std::size_t i = 0; i < k->size(); ++i) (void)co_await set.next();
    }(ex, *ep, *to, o, keep, counts));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t held_conns = conn_count(client);
    const std::uint64_t during = rss_kib(child);
    rt.block_on([](std::shared_ptr<std::vector<quic::Connection>> k) -> quic::Task<void> {
      for (auto& c : *k) c.close(0, "peer goes");
      k->clear();
      co_return;
    }(keep));
    await_conns(client, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    report("peer", base, std::max(s.peak.load(), during), rss_kib(child),
           fmt::format("{} conns x {} streams ({} x 2 MiB + {} x {} KiB): {} connected, {} "
                       "streams, {:.0f} MiB sent "
                       "in {:.1f} s; held {} conns, {:.1f} MiB while held",
                       o.conns, o.streams, o.big, o.streams - o.big, o.kib, counts->connected,
                       counts->streams, double(counts->bytes) / 1048576.0, secs, held_conns,
                       mib(during)));
  }
  {  // repeated dials
    Sampler s(child);
    for (int i = 0; i < o.dials; ++i) rt.block_on(one_dial(*ep, *to));
    await_conns(client, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto listed = call(client, "net-streams").payload["streams"].size();
    report("dials", base, s.peak.load(), rss_kib(child),
           fmt::format("{} dials; {} streams listed", o.dials, listed));
  }
  {  // a client looping over stream opens on the loopback connection
    Sampler s(child);
    const auto conn = call(client, "net-dial-loopback").payload["conn_id"].get<std::uint64_t>();
    std::vector<std::uint64_t> opened;
    int refused = 0;
    for (int i = 0; i < o.opens; ++i) {
      auto r = call(client, "net-stream-open", Json{{"conn_id", conn}});
      if (r.kind == "net-stream-opened") {
        opened.push_back(r.payload["stream_id"].get<std::uint64_t>());
      } else {
        ++refused;
      }
    }
    report("opens", base, s.peak.load(), rss_kib(child),
           fmt::format("{} opens: {} opened, {} refused", o.opens, opened.size(), refused));
    // Both ends of every opened pair finished: their places come back.
    for (std::uint64_t local : opened) {
      for (const std::uint64_t id : {local, local - 1}) {
        (void)codec::write_frame(
            client, Envelope::make("net-stream-send",
                                   Json{{"stream_id", id}, {"data_b64", ""}, {"finish", true}}));
      }
    }
    call(client, "net-status");
  }
  {  // opening loopback pairs and finishing both ends
    Sampler s(child);
    auto other = must_connect(name);
    const auto conn = call(other, "net-dial-loopback").payload["conn_id"].get<std::uint64_t>();
    int done = 0;
    for (int i = 0; i < o.churn; ++i) {
      auto r = call(other, "net-stream-open", Json{{"conn_id", conn}});
      if (r.kind != "net-stream-opened") continue;
      const auto local = r.payload["stream_id"].get<std::uint64_t>();
      for (const std::uint64_t id : {local, local - 1}) {
        const std::uint64_t op = 1'000'000 + 2 * std::uint64_t(i) + (id == local ? 1 : 0);
        auto sent =
            call(other, "net-stream-send",
                 Json{{"stream_id", id}, {"data_b64", "aGk="}, {"finish", true}, {"op_id", op}});
        if (sent.kind != "net-sent") die("churn send: " + sent.payload.dump());
      }
      ++done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto listed = call(other, "net-streams").payload["streams"].size();
    report("churn", base, s.peak.load(), rss_kib(child),
           fmt::format("{} pairs finished; {} streams listed", done, listed));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
