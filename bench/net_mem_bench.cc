// Memory a hostile peer or client can make a broker's network host keep. A
// broker with a default network host runs in a child process; this process
// plays peers written on the QUIC layer and a local client, and samples the
// child's resident set throughout:
//   peer    many connections at once (past the host's bound of adopted
//           connections), from peers of 8 connections each (a key's most)
//           on five loopback addresses, each opening 100 streams (the
//           transport's most), a few of 2 MiB; then the peers go
//   dials   repeated dials, one short finished stream each, each connection
//           closed at once (finished streams of closed connections)
//   opens   a client looping over "net-stream-open" on the loopback connection
//   churn   a client opening loopback pairs and finishing both ends
// Each phase prints the peak and the figure once it is over, beside the
// empty broker's. Usage: kUsage below, which --help prints.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "cleanup.h"
#include "net_probe.h"

using namespace qel;
using namespace qel::bench;

namespace {

constexpr std::string_view kProg = "net_mem_bench";

constexpr std::string_view kUsage =
    "usage: net_mem_bench [--conns N] [--streams N] [--kib N] [--big N] [--dials N] [--opens N] [--churn N]\n"
    "  --conns N    peer: connections at once [140]\n"
    "  --streams N  peer: streams on each connection [100]\n"
    "  --kib N      peer: KiB sent on each ordinary stream [32]\n"
    "  --big N      peer: streams of each connection sent 2 MiB instead [2]\n"
    "  --dials N    dials: dials, each with one short stream [300]\n"
    "  --opens N    opens: stream opens on the loopback connection [4000]\n"
    "  --churn N    churn: loopback pairs opened and finished [2000]\n";

struct Options {
  int conns = 140;    // at once
  int streams = 100;  // per connection
  int kib = 32;       // per ordinary stream
  int big = 2;        // streams per connection sent 2 MiB each
  int dials = 300;
  int opens = 4000;
  int churn = 2000;
};

// Every option: its name and field, each a count from 0 to 1,000,000.
constexpr std::array<std::pair<std::string_view, int Options::*>, 7> kOptions{{{"--conns", &Options::conns},
                                                                                {"--streams", &Options::streams},
                                                                                {"--kib", &Options::kib},
                                                                                {"--big", &Options::big},
                                                                                {"--dials", &Options::dials},
                                                                                {"--opens", &Options::opens},
                                                                                {"--churn", &Options::churn}}};

// Connections one peer key opens: no more than the host keeps of one key.
constexpr int kConnsPerPeer = 8;
// Loopback addresses the peers spread over, so that no one address passes
// the host's bound per source address before its bound of adopted
// connections is reached.
constexpr int kPeerAddresses = 5;

struct PeerCounts {
  int connected = 0;
  int streams = 0;
  std::uint64_t bytes = 0;
};

quic::Task<void> hostile_conn(quic::Connection c, Options o, std::shared_ptr<PeerCounts> n) {
  std::vector<std::uint8_t> small(std::size_t(o.kib) * 1024, 0x5a), big(2u << 20, 0xa5);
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

void run(const Options& o) {
  Victim v;
  auto client = must_connect(v.name);
  call(client, "net-status");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t base = rss_kib(v.pid());
  fmt::print("empty broker with a network host: {:.1f} MiB\n", mib(base));

  quic::Runtime rt;
  {  // peers: many connections, many streams, past every bound
    std::vector<quic::Endpoint> peers;
    for (int i = 0; i * kConnsPerPeer < o.conns; ++i)
      peers.push_back(bind_peer_endpoint(rt, fmt::format("127.0.0.{}:0", 2 + i % kPeerAddresses)));
    Sampler s(v.pid());
    const auto t0 = std::chrono::steady_clock::now();
    auto keep = std::make_shared<std::vector<quic::Connection>>();
    auto counts = std::make_shared<PeerCounts>();
    rt.block_on([](asio::any_io_executor x, std::vector<quic::Endpoint> eps, quic::EndpointAddr a, Options opt,
                   std::shared_ptr<std::vector<quic::Connection>> k,
                   std::shared_ptr<PeerCounts> n) -> quic::Task<void> {
      // Connected first, one after another (the endpoint takes few
      // handshakes from one address at once), then all sending at once.
      for (int i = 0; i < opt.conns; ++i) {
        auto c = co_await endpoint::connect_net(eps[std::size_t(i / kConnsPerPeer)], a);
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
    }(rt.executor(), peers, v.addr, o, keep, counts));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t held_conns = conn_count(client);
    const std::uint64_t during = rss_kib(v.pid());
    rt.block_on([](std::shared_ptr<std::vector<quic::Connection>> k) -> quic::Task<void> {
      for (auto& c : *k) c.close(0, "peer goes");
      k->clear();
      co_return;
    }(keep));
    await_conns(client, 0);
    report("peer", base, std::max(s.peak.load(), during), settled_rss_kib(v.pid()),
           fmt::format("{} conns x {} streams ({} x 2 MiB + {} x {} KiB) from {} keys: {} connected, {} "
                       "streams, {:.0f} MiB sent in {:.1f} s; held {} conns, {:.1f} MiB while held",
                       o.conns, o.streams, o.big, o.streams - o.big, o.kib, peers.size(), counts->connected,
                       counts->streams, double(counts->bytes) / 1048576.0, secs, held_conns, mib(during)));
    rt.block_on([](std::vector<quic::Endpoint> eps) -> quic::Task<void> {
      for (auto& e : eps) e.close();
      co_return;
    }(std::move(peers)));
  }
  auto ep = bind_peer_endpoint(rt);
  {  // repeated dials
    Sampler s(v.pid());
    for (int i = 0; i < o.dials; ++i) rt.block_on(one_dial(ep, v.addr));
    await_conns(client, 0);
    const auto listed = call(client, "net-streams").payload["streams"].size();
    report("dials", base, s.peak.load(), settled_rss_kib(v.pid()), fmt::format("{} dials; {} streams listed", o.dials, listed));
  }
  {  // a client looping over stream opens on the loopback connection
    Sampler s(v.pid());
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
    report("opens", base, s.peak.load(), settled_rss_kib(v.pid()),
           fmt::format("{} opens: {} opened, {} refused", o.opens, opened.size(), refused));
    // Both ends of every opened pair finished: their places come back. Each
    // answered, so that no reply waits unread (some streams have left the
    // table by now, and "no such stream" comes back for them).
    std::uint64_t op = 2'000'000;
    for (std::uint64_t local : opened) {
      for (const std::uint64_t id : {local, local - 1}) {
        (void)call(client, "net-stream-send",
                   Json{{"stream_id", id}, {"data_b64", ""}, {"finish", true}, {"op_id", op++}});
      }
    }
  }
  {  // opening loopback pairs and finishing both ends
    Sampler s(v.pid());
    auto other = must_connect(v.name);
    const auto conn = call(other, "net-dial-loopback").payload["conn_id"].get<std::uint64_t>();
    int done = 0;
    for (int i = 0; i < o.churn; ++i) {
      auto r = call(other, "net-stream-open", Json{{"conn_id", conn}});
      if (r.kind != "net-stream-opened") continue;
      const auto local = r.payload["stream_id"].get<std::uint64_t>();
      for (const std::uint64_t id : {local, local - 1}) {
        const std::uint64_t op = 1'000'000 + 2 * std::uint64_t(i) + (id == local ? 1 : 0);
        auto sent = call(other, "net-stream-send",
                         Json{{"stream_id", id}, {"data_b64", "aGk="}, {"finish", true}, {"op_id", op}});
        if (sent.kind != "net-sent") die("churn send: " + sent.payload.dump());
      }
      ++done;
    }
    const auto listed = call(other, "net-streams").payload["streams"].size();
    report("churn", base, s.peak.load(), settled_rss_kib(v.pid()),
           fmt::format("{} pairs finished; {} streams listed", done, listed));
  }
  rt.block_on([](quic::Endpoint e) -> quic::Task<void> {
    e.close();
    co_return;
  }(std::move(ep)));
}

Options parse(int argc, char** argv) {
  benchargs::help_if_asked(argc, argv, kUsage);
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view k = argv[i];
    const auto opt = std::find_if(kOptions.begin(), kOptions.end(), [&](const auto& e) { return e.first == k; });
    if (opt == kOptions.end()) benchargs::refuse(kProg, fmt::format("unknown option \"{}\"", k));
    if (i + 1 >= argc) benchargs::refuse(kProg, fmt::format("missing value for {}", k));
    o.*(opt->second) = int(benchargs::whole(kProg, k, argv[i + 1], 0, 1'000'000));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  const Options o = parse(argc, argv);
  benchcleanup::run([&] { run(o); });
}
