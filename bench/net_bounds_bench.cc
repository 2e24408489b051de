// Probes of the network host's bounds as hostile peers, careless clients and
// honest brokers meet them. Each mode runs a broker with a default network
// host in a child process (its owner adopts every mesh connection) and
// prints what its honest users got:
//   dials     a client dials one honest peer 130 times, then another peer
//   hold      a peer holds 200 connections under one key while the client
//             dials an honest peer 10 times and an honest peer dials in 10
//   loopback  clients (40) each open a loopback pair, send a line and leave
//             without finishing it; then a new client opens one
//   hog       a peer holds 10 connections x 64 unfinished streams of 1 MiB;
//             an honest broker sends a stream of 20 lines of 4 KiB, read
//             from seq 0 by a client
//   stall     a peer connection with 100 finished streams of 1 MiB closes,
//             five times, while the broker runs on two CPUs beside four busy
//             loops; an honest loopback round trip runs throughout: the worst
//             at each close, and their median
// Usage: net_bounds_bench dials|hold|loopback|hog|stall [--clients N] [--closes N] [--cpus 0,1]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/b64.h"
#include "net_probe.h"
#include "bench_args.h"

using namespace qel;
using namespace qel::bench;
using Mono = std::chrono::steady_clock;

namespace {

constexpr const char* kProg = "net_bounds_bench";

struct Options {
  std::string mode;
  int clients = 40;
  int closes = 5;
  std::vector<int> cpus = {0, 1};
};

Json addr_json(const quic::EndpointAddr& a) { return quic::to_json(a); }

Json streams_of(const platform::Stream& c) { return call(c, "net-streams").payload["streams"]; }

std::string outcome(const Envelope& r) {
  return r.kind == "error" ? "refused: " + r.payload["message"].get<std::string>() : r.kind;
}

void dials(const Options&) {
  Victim v;
  auto x = must_build_host();
  auto y = must_build_host();
  adopt_every_mesh_conn(x);
  adopt_every_mesh_conn(y);
  auto c = must_connect(v.name);
  int ok = 0, refused = 0;
  std::string first_refusal;
  for (int i = 0; i < 130; ++i) {
    auto r = call(c, "net-dial", Json{{"addr", addr_json(addr_of(*x))}});
    if (r.kind == "net-dialed") {
      ++ok;
    } else {
      ++refused;
      if (first_refusal.empty()) first_refusal = r.payload.dump();
    }
  }
  const auto held = conn_count(c);
  auto other = call(c, "net-dial", Json{{"addr", addr_json(addr_of(*y))}});
  fmt::print("130 dials to one peer: {} dialed, {} refused{}; conn_count {}\n", ok, refused,
             first_refusal.empty() ? "" : " (first: " + first_refusal + ")", held);
  fmt::print("then a dial to another peer: {}\n", outcome(other));
}

void hold(const Options&) {
  Victim v;
  auto x = must_build_host();
  adopt_every_mesh_conn(x);
  Peer hostile;
  auto keep = std::make_shared<std::vector<quic::Connection>>();
  hostile.rt.block_on([](quic::Endpoint e, quic::EndpointAddr a,
                         std::shared_ptr<std::vector<quic::Connection>> k) -> quic::Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto c = co_await endpoint::connect_net(e, a);
      if (c) k->push_back(*c);
    }
  }(hostile.ep, v.addr, keep));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto c = must_connect(v.name);
  const auto held = conn_count(c);
  int dialed = 0;
  std::string refusal;
  for (int i = 0; i < 10; ++i) {
    auto r = call(c, "net-dial", Json{{"addr", addr_json(addr_of(*x))}});
    if (r.kind == "net-dialed") {
      ++dialed;
    } else if (refusal.empty()) {
      refusal = r.payload.dump();
    }
  }
  // An honest peer dialing in: its dial, and whether its connection stays.
  int came_in = 0;
  std::vector<std::shared_ptr<NetHost>> honest;
  for (int i = 0; i < 10; ++i) {
    auto z = must_build_host();
    if (z->dial(v.addr)) ++came_in;
    honest.push_back(z);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int stayed = 0;
  for (auto& z : honest) stayed += z->conn_count() == 1 ? 1 : 0;
  fmt::print("a peer opened 200 connections under one key: {} connected at the peer, conn_count {}\n", keep->size(),
             held);
  fmt::print("meanwhile 10 of the client's dials: {} dialed{}\n", dialed,
             refusal.empty() ? "" : " (a refusal: " + refusal + ")");
  fmt::print("meanwhile 10 honest peers dialed in: {} dialed, {} still connected 1 s later\n", came_in, stayed);
  hostile.rt.block_on([](std::shared_ptr<std::vector<quic::Connection>> k) -> quic::Task<void> {
    for (auto& conn : *k) conn.close(0, "done");
    k->clear();
    co_return;
  }(keep));
}

void loopback(const Options& o) {
  Victim v;
  int opened = 0;
  std::string refusal;
  for (int i = 0; i < o.clients; ++i) {
    auto c = must_connect(v.name);
    const auto conn = call(c, "net-dial-loopback").payload["conn_id"];
    auto r = call(c, "net-stream-open", Json{{"conn_id", conn}});
    if (r.kind != "net-stream-opened") {
      if (refusal.empty()) refusal = r.payload.dump();
      continue;
    }
    ++opened;
    auto sent = call(c, "net-stream-send",
                     Json{{"stream_id", r.payload["stream_id"]}, {"data_b64", "aGVsbG8K"}, {"op_id", 1000 + i}});
    if (sent.kind != "net-sent") die("send: " + sent.payload.dump());
  }  // each client goes without finishing its pair
  auto c = must_connect(v.name);
  const auto conn = call(c, "net-dial-loopback").payload["conn_id"];
  auto fresh = call(c, "net-stream-open", Json{{"conn_id", conn}});
  std::size_t open = 0, finished = 0;
  for (const auto& s : streams_of(c)) (s["finished"].get<bool>() ? finished : open)++;
  fmt::print("{} clients each opened a loopback pair and left: {} got pairs, {} refused{}\n", o.clients, opened,
             o.clients - opened, refusal.empty() ? "" : " (first: " + refusal + ")");
  fmt::print("then a new client's open: {}; net-streams: {} open, {} finished\n", outcome(fresh), open, finished);
}

void hog(const Options&) {
  Victim v;
  Peer hostile;
  auto keep = std::make_shared<std::vector<quic::Connection>>();
  auto streams = std::make_shared<std::vector<quic::SendStream>>();
  const auto t0 = Mono::now();
  hostile.rt.block_on([](asio::any_io_executor x, quic::Endpoint e, quic::EndpointAddr a,
                         std::shared_ptr<std::vector<quic::Connection>> k,
                         std::shared_ptr<std::vector<quic::SendStream>> held) -> quic::Task<void> {
    for (int i = 0; i < 10; ++i) {
      auto c = co_await endpoint::connect_net(e, a);
      if (c) k->push_back(*c);
    }
    quic::TaskSet<bool> set(x);
    for (auto& c : *k) {
      set.spawn([](quic::Connection conn, std::shared_ptr<std::vector<quic::SendStream>> h) -> quic::Task<bool> {
        std::vector<std::uint8_t> mib(1u << 20, 0x5a);
        for (int s = 0; s < 64; ++s) {
          auto bi = co_await conn.open_bi();
          if (!bi) co_return false;
          if (!co_await bi->send.write_all(mib)) co_return false;
          h->push_back(bi->send);  // held, never finished
        }
        co_return true;
      }(c, held));
    }
    for (std::size_t i = 0; i < k->size(); ++i) (void)co_await set.next();
  }(hostile.rt.executor(), hostile.ep, v.addr, keep, streams));
  auto c = must_connect(v.name);
  // Until the broker has read what the hog sent.
  std::uint64_t chunks = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint64_t now = 0;
    for (const auto& s : streams_of(c)) now += s["next_seq"].get<std::uint64_t>();
    quiet = now == chunks ? quiet + 1 : 0;
    chunks = now;
  }
  const double hog_secs = std::chrono::duration<double>(Mono::now() - t0).count();

  auto honest = must_build_host();
  auto d = honest->dial(v.addr);
  if (!d) die("honest dial: " + d.error().text);
  auto s = honest->open_stream(d->first);
  if (!s) die("honest open: " + s.error().text);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    std::string line(4096, static_cast<char>('a' + i));
    line.back() = '\n';
    want += line;
    if (auto r = honest->send(*s, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), false);
        !r)
      die("honest send: " + r.error().text);
  }
  if (auto r = honest->send(*s, {}, true); !r) die("honest finish: " + r.error().text);

  const std::string honest_id = honest->endpoint_id_hex();
  std::optional<std::uint64_t> id;
  for (int i = 0; i < 500 && !id; ++i) {
    for (const auto& st : streams_of(c)) {
      if (st["remote_id_hex"] == honest_id && st["finished"].get<bool>()) id = st["stream_id"].get<std::uint64_t>();
    }
    if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!id) die("the honest stream never finished at the broker");
  send(c, "net-stream-subscribe", Json{{"stream_id", *id}, {"from_seq", 0}});
  std::string got;
  std::uint64_t replayed = 0, first_seq = UINT64_MAX, next_seq = 0;
  for (;;) {
    auto ev = next(c);
    if (ev.kind == "net-stream-eof") {
      next_seq = ev.payload["next_seq"].get<std::uint64_t>();
      break;
    }
    if (ev.kind != "net-stream-data") continue;
    ++replayed;
    first_seq = std::min(first_seq, ev.payload["seq"].get<std::uint64_t>());
    auto bytes = b64::decode_u8(ev.payload["data_b64"].get<std::string>());
    if (!bytes) die("base64");
    got.append(bytes->begin(), bytes->end());
  }
  std::size_t hog_streams = 0;
  for (const auto& st : streams_of(c)) hog_streams += st["remote_id_hex"] != honest_id;
  fmt::print("hog: {} connections made, {} held by the broker, {} streams listed, {} chunks read in {:.1f} s\n",
             keep->size(), conn_count(c) - 1, hog_streams, chunks, hog_secs);
  fmt::print("honest stream of 20 x 4 KiB read from seq 0: next_seq {}, {} chunks replayed{}, {} of {} bytes: {}\n",
             next_seq, replayed, replayed ? fmt::format(" from seq {}", first_seq) : "", got.size(), want.size(),
             got == want ? "whole" : "NOT whole");
  hostile.rt.block_on([](std::shared_ptr<std::vector<quic::Connection>> k,
                         std::shared_ptr<std::vector<quic::SendStream>> h) -> quic::Task<void> {
    h->clear();
    for (auto& conn : *k) conn.close(0, "done");
    k->clear();
    co_return;
  }(keep, streams));
}

// Spins on `cpus` in a child process until killed.
pid_t busy_loops(const std::vector<int>& cpus, int n) {
  pid_t pid = ::fork();
  if (pid == 0) {
    pin_to(cpus);
    for (int i = 0; i < n; ++i) {
      std::thread([] {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }).detach();
    }
    for (;;) ::pause();
  }
  return pid;
}

void stall(const Options& o) {
  Victim v(o.cpus);
  const pid_t busy = busy_loops(o.cpus, 4);
  auto a = must_connect(v.name);
  auto b = must_connect(v.name);
  const auto conn = call(a, "net-dial-loopback").payload["conn_id"];
  const auto local = call(a, "net-stream-open", Json{{"conn_id", conn}}).payload["stream_id"].get<std::uint64_t>();
  send(b, "net-stream-subscribe", Json{{"stream_id", local - 1}, {"from_seq", 0}});

  // The honest round trip: a line sent on one end, read as the other's data.
  struct Sample {
    Mono::time_point at;
    std::chrono::microseconds rtt;
  };
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  std::thread rtt([&] {
    while (!stop) {
      const auto t0 = Mono::now();
      send(a, "net-stream-send", Json{{"stream_id", local}, {"data_b64", "cGluZwo="}});
      for (;;) {
        if (next(b).kind == "net-stream-data") break;
      }
      samples.push_back({t0, std::chrono::duration_cast<std::chrono::microseconds>(Mono::now() - t0)});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  Peer peer;
  std::vector<Mono::time_point> closes;
  for (int round = 0; round < o.closes; ++round) {
    auto conn_keep = peer.rt.block_on([](quic::Endpoint e, quic::EndpointAddr to) -> quic::Task<quic::Connection> {
      auto c = co_await endpoint::connect_net(e, to);
      if (!c) co_return quic::Connection();
      std::vector<std::uint8_t> mib(1u << 20, 0x33);
      for (int s = 0; s < 100; ++s) {
        auto bi = co_await c->open_bi();
        if (!bi) break;
        if (!co_await bi->send.write_all(mib)) break;
        (void)bi->send.finish();
        (void)co_await bi->send.finished();
      }
      co_return *c;
    }(peer.ep, v.addr));
    if (!conn_keep.valid()) die("peer connect");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    closes.push_back(Mono::now());
    peer.rt.block_on([](quic::Connection c) -> quic::Task<void> {
      c.close(0, "peer goes");
      co_return;
    }(std::move(conn_keep)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  stop = true;
  rtt.join();
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);

  std::vector<double> worst;
  for (auto at : closes) {
    std::chrono::microseconds w{0};
    for (const auto& s : samples)
      if (s.at >= at - std::chrono::milliseconds(50) && s.at < at + std::chrono::seconds(3)) w = std::max(w, s.rtt);
    worst.push_back(double(w.count()) / 1000.0);
  }
  std::vector<double> quiet;
  for (const auto& s : samples) quiet.push_back(double(s.rtt.count()) / 1000.0);
  std::sort(quiet.begin(), quiet.end());
  std::string each;
  for (double w : worst) each += fmt::format(" {:.1f}", w);
  auto sorted = worst;
  std::sort(sorted.begin(), sorted.end());
  fmt::print("broker on CPUs {} beside 4 busy loops; {} closes of a connection with 100 finished streams of 1 MiB\n",
             fmt::join(o.cpus, ","), o.closes);
  fmt::print("worst honest loopback round trip at each close (ms):{}; median {:.1f} ms (p50 of all {} round trips "
             "{:.2f} ms)\n",
             each, sorted[sorted.size() / 2], quiet.size(), quiet.empty() ? 0.0 : quiet[quiet.size() / 2]);
  fmt::print("broker resident at the end: {:.1f} MiB\n", mib(rss_kib(v.pid)));
}

std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto comma = text.find(',', at);
    const std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    const long v = std::strtol(one.c_str(), &end, 10);
    if (one.empty() || *end != '\0' || v < 0 || v >= CPU_SETSIZE) benchargs::refuse(kProg, "bad --cpus: " + text);
    out.push_back(int(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

void run(int argc, char** argv) {
  const std::map<std::string, void (*)(const Options&)> modes = {
      {"dials", dials}, {"hold", hold}, {"loopback", loopback}, {"hog", hog}, {"stall", stall}};
  Options o;
  if (argc < 2 || !modes.contains(argv[1]))
    benchargs::refuse(kProg, "usage: net_bounds_bench dials|hold|loopback|hog|stall [--clients N] [--closes N] [--cpus 0,1]");
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) benchargs::refuse(kProg, "missing value for " + k);
    const std::string val = argv[i + 1];
    if (k == "--clients") {
      o.clients = int(benchargs::whole(kProg, k, val, 1, 100'000));
    } else if (k == "--closes") {
      o.closes = int(benchargs::whole(kProg, k, val, 1, 100'000));
    } else if (k == "--cpus") {
      o.cpus = parse_cpus(val);
    } else {
      benchargs::refuse(kProg, "bad option: " + k + " " + val);
    }
  }
  modes.at(o.mode)(o);
}

}  // namespace

int main(int argc, char** argv) {
  return run_main([&] { run(argc, argv); });
}
