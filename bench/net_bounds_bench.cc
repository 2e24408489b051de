// Probes of the network host's bounds as hostile peers, careless clients and
// honest brokers meet them. Each mode runs a broker with a default network
// host in a child process (its owner adopts every mesh connection) and
// prints what its honest users got:
//   dials     a client dials one honest peer 130 times (--dials), then another
//             peer
//   hold      a peer holds 200 connections under one key while the client
//             dials an honest peer 10 times (--dials) and an honest peer
//             dials in 10
//   loopback  clients (40) each open a loopback pair, send a line and leave
//             without finishing it; then a new client opens one
//   hog       a peer holds 10 connections x 64 unfinished streams of 1 MiB;
//             an honest broker sends a stream of 20 lines of 4 KiB, read
//             from seq 0 by a client
// The last three time an honest client's round trip: a numbered line sent
// on a loopback pair every 20 ms (--every-ms) and read back as the other
// end's data, while the broker, the peers and the clients share two CPUs
// (--cpus) with four busy loops (--busy); each prints the worst round trip
// around each event, their median, and all round trips' spread:
//   stall     a peer opens a connection, sends 4 MiB (--stream-mib) on each
//             of 100 streams (--streams; past the host's backlog budget)
//             and closes it, five times (--closes): the closes
//   frames    after one such peer has come and gone, a client sends 100
//             frames of 4 MiB on a loopback stream of its own and rests 3 s,
//             five times: the rests, when the broker hands the frames'
//             memory back
//   replay    a client subscribes from seq 0 to a stream holding a full
//             backlog (256 chunks of 64 KiB) while a chunk more arrives
//             every 5 ms, five times: the replays
// Two more measure what a client or the broker gets, not round trips:
//   replays   8 finished streams each hold a full backlog (256 chunks of
//             64 KiB); one client connection subscribes to all 8 from seq 0,
//             in a burst (--spacing-ms apart if given), and reads as fast as
//             it can: the time until the last replay has arrived, each
//             checked whole and in order, five times (--reps). Exit status 1
//             when a replay did not arrive whole (or the connection was cut)
//   tiny      peers open 12,800 streams of one byte each, left open, from
//             128 connections (16 keys on 127.0.0.1-4, 100 streams each):
//             the broker's address space and resident memory before and
//             after, and whether it still serves a new client; with
//             --as-limit-mib it runs under that bound on its address space.
//             Exit status 1 when the broker died or did not serve the client
// Usage: usage() below, which --help prints. A bad option is refused (exit
// status 2) before anything is made.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "cleanup.h"
#include "daemon/b64.h"
#include "daemon/frame.h"
#include "net_probe.h"

using namespace qel;
using namespace qel::bench;
using Mono = std::chrono::steady_clock;

namespace {

constexpr const char* kProg = "net_bounds_bench";

struct Options {
  int dials = 0;  // 0: the mode's own (dials 130, hold 10)
  int clients = 40;
  int closes = 5;
  std::vector<int> cpus;  // the first two this process may run on unless given
  int busy = 4;         // busy loops beside the broker
  int streams = 100;    // per peer connection
  int stream_mib = 4;   // sent on each stream
  int every_ms = 20;    // between honest round trips
  int reps = 5;         // replays: rounds
  int spacing_ms = 0;   // replays: between subscribes; 0: in a burst
  int as_limit_mib = 0;  // tiny: the broker's address-space bound; 0: none
};

Json addr_json(const quic::EndpointAddr& a) { return quic::to_json(a); }

Json streams_of(const platform::Stream& c) { return call(c, "net-streams").payload["streams"]; }

std::string outcome(const Envelope& r) {
  return r.kind == "error" ? "refused: " + r.payload["message"].get<std::string>() : r.kind;
}

using HeldConns = std::shared_ptr<std::vector<quic::Connection>>;
using HeldStreams = std::shared_ptr<std::vector<quic::SendStream>>;

// What a hostile peer holds open at the broker.
struct HeldOpen {
  HeldConns conns = std::make_shared<std::vector<quic::Connection>>();
  HeldStreams streams = std::make_shared<std::vector<quic::SendStream>>();
};

// A hostile peer opens `per_endpoint` connections to `to` from each of
// `from`, then on each `streams_each` streams carrying `data`, held open,
// never finished; what could not be opened is left out.
HeldOpen hold_open(quic::Runtime& rt, std::vector<quic::Endpoint> from, int per_endpoint, quic::EndpointAddr to,
                   int streams_each, std::vector<std::uint8_t> data) {
  HeldOpen held;
  rt.block_on([](asio::any_io_executor x, std::vector<quic::Endpoint> eps, int per, quic::EndpointAddr a, int each,
                 std::vector<std::uint8_t> bytes, HeldConns k, HeldStreams h) -> quic::Task<void> {
    for (const auto& e : eps) {
      for (int i = 0; i < per; ++i) {
        auto conn = co_await endpoint::connect_net(e, a);
        if (conn) k->push_back(*conn);
      }
    }
    quic::TaskSet<bool> set(x);
    for (auto& conn : *k) {
      set.spawn([](quic::Connection cn, int n, std::vector<std::uint8_t> b, HeldStreams hs) -> quic::Task<bool> {
        for (int s = 0; s < n; ++s) {
          auto bi = co_await cn.open_bi();
          if (!bi) co_return false;
          if (!co_await bi->send.write_all(b)) co_return false;
          hs->push_back(bi->send);  // held open, never finished
        }
        co_return true;
      }(conn, each, bytes, h));
    }
    for (std::size_t i = 0; i < k->size(); ++i) (void)co_await set.next();
  }(rt.executor(), std::move(from), per_endpoint, to, streams_each, std::move(data), held.conns, held.streams));
  return held;
}

// A hostile peer lets go of what it held open: its streams, then its
// connections, on its runtime's thread.
void let_go(quic::Runtime& rt, HeldConns conns, HeldStreams streams = nullptr) {
  rt.block_on([](HeldConns k, HeldStreams h) -> quic::Task<void> {
    if (h) h->clear();
    for (auto& conn : *k) conn.close(0, "done");
    k->clear();
    co_return;
  }(std::move(conns), std::move(streams)));
}

void dials(const Options& o) {
  Victim v;
  auto x = must_build_host();
  auto y = must_build_host();
  adopt_every_mesh_conn(x);
  adopt_every_mesh_conn(y);
  auto c = must_connect(v.name);
  const int n = o.dials != 0 ? o.dials : 130;
  int ok = 0, refused = 0;
  std::string first_refusal;
  for (int i = 0; i < n; ++i) {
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
  fmt::print("{} dials to one peer: {} dialed, {} refused{}; conn_count {}\n", n, ok, refused,
             first_refusal.empty() ? "" : " (first: " + first_refusal + ")", held);
  fmt::print("then a dial to another peer: {}\n", outcome(other));
}

void hold(const Options& o) {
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
  const int n = o.dials != 0 ? o.dials : 10;
  int dialed = 0;
  std::string refusal;
  for (int i = 0; i < n; ++i) {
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
  fmt::print("meanwhile {} of the client's dials: {} dialed{}\n", n, dialed,
             refusal.empty() ? "" : " (a refusal: " + refusal + ")");
  fmt::print("meanwhile 10 honest peers dialed in: {} dialed, {} still connected 1 s later\n", came_in, stayed);
  let_go(hostile.rt, keep);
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
  const auto t0 = Mono::now();
  const HeldOpen held = hold_open(hostile.rt, {hostile.ep}, 10, v.addr, 64, std::vector<std::uint8_t>(1u << 20, 0x5a));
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
             held.conns->size(), conn_count(c) - 1, hog_streams, chunks, hog_secs);
  fmt::print("honest stream of 20 x 4 KiB read from seq 0: next_seq {}, {} chunks replayed{}, {} of {} bytes: {}\n",
             next_seq, replayed, replayed ? fmt::format(" from seq {}", first_seq) : "", got.size(), want.size(),
             got == want ? "whole" : "NOT whole");
  let_go(hostile.rt, held.conns, held.streams);
}

// Spins on `cpus` in a child process until killed.
benchcleanup::Helper busy_loops(const std::vector<int>& cpus, int n) {
  const pid_t pid = benchcleanup::fork_helper();
  if (pid < 0) die("fork");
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
  return benchcleanup::Helper(pid);
}

// An honest client's round trip on a loopback pair of the broker: a
// numbered line sent on one end every `every`, timed until it comes back as
// the other end's data, on a thread of its own until stopped.
class HonestProbe {
 public:
  HonestProbe(const std::string& broker, std::chrono::milliseconds every)
      : a_(must_connect(broker)), b_(must_connect(broker)) {
    const auto conn = call(a_, "net-dial-loopback").payload["conn_id"];
    local_ = call(a_, "net-stream-open", Json{{"conn_id", conn}}).payload["stream_id"].get<std::uint64_t>();
    send(b_, "net-stream-subscribe", Json{{"stream_id", local_ - 1}, {"from_seq", 0}});
    thread_ = benchcleanup::Thread([this, every](std::stop_token stop) {
      std::uint64_t n = 0;
      auto due = Mono::now();
      while (!stop.stop_requested()) {
        const auto t0 = Mono::now();
        const std::string line = fmt::format("{}\n", n++);
        send(a_, "net-stream-send", Json{{"stream_id", local_}, {"data_b64", b64::encode(line)}});
        for (;;) {
          if (next(b_).kind == "net-stream-data") break;
        }
        samples_.push_back({t0, std::chrono::duration_cast<std::chrono::microseconds>(Mono::now() - t0)});
        due = std::max(due + every, Mono::now());
        std::this_thread::sleep_until(due);
      }
    });
  }
  ~HonestProbe() { stop(); }
  void stop() { thread_.stop(); }

  // The worst round trip begun from 50 ms before `at` to `span` after it,
  // in ms. After stop().
  double worst_around(Mono::time_point at, Mono::duration span) const {
    std::chrono::microseconds w{0};
    for (const auto& s : samples_)
      if (s.at >= at - std::chrono::milliseconds(50) && s.at < at + span) w = std::max(w, s.rtt);
    return double(w.count()) / 1000.0;
  }
  // "p50 ..., p99 ..., max ..." of every round trip. After stop().
  std::string summary() const {
    std::vector<double> all;
    for (const auto& s : samples_) all.push_back(double(s.rtt.count()) / 1000.0);
    std::sort(all.begin(), all.end());
    if (all.empty()) return "none";
    return fmt::format("{} round trips: p50 {:.2f} ms, p99 {:.2f} ms, max {:.1f} ms", all.size(), all[all.size() / 2],
                       all[all.size() * 99 / 100], all.back());
  }

 private:
  struct Sample {
    Mono::time_point at;
    std::chrono::microseconds rtt;
  };
  platform::Stream a_, b_;
  std::uint64_t local_ = 0;
  std::vector<Sample> samples_;
  benchcleanup::Thread thread_;  // last: it goes first
};

// The worst honest round trip around each of `events` (each "what"), and
// their median.
void print_resident(const Victim& v) {
  fmt::print("broker resident at the end: {:.1f} MiB\n", mib(rss_kib(v.pid())));
}

void print_worst(const HonestProbe& probe, const std::vector<Mono::time_point>& events, Mono::duration span,
                 std::string_view what) {
  std::vector<double> worst;
  for (auto at : events) worst.push_back(probe.worst_around(at, span));
  std::string each;
  for (double w : worst) each += fmt::format(" {:.1f}", w);
  std::sort(worst.begin(), worst.end());
  fmt::print("worst honest loopback round trip at each {} (ms):{}; median {:.1f} ms\n", what, each,
             worst[worst.size() / 2]);
  fmt::print("all {}\n", probe.summary());
}

// Busy loops beside the broker, as on a loaded machine; ended when dropped.
struct BusyLoops {
  BusyLoops(const std::vector<int>& cpus, int n) : loops(n > 0 ? busy_loops(cpus, n) : benchcleanup::Helper()) {}
  benchcleanup::Helper loops;
};

// A peer connects, sends `bytes` on each of `streams` streams, and a second
// later closes the connection; when it closed.
Mono::time_point peer_wave(Peer& peer, const quic::EndpointAddr& to, int streams, std::size_t bytes) {
  auto conn = peer.rt.block_on(
      [](quic::Endpoint e, quic::EndpointAddr a, int n, std::size_t b) -> quic::Task<quic::Connection> {
        auto c = co_await endpoint::connect_net(e, a);
        if (!c) co_return quic::Connection();
        std::vector<std::uint8_t> data(b, 0x33);
        for (int s = 0; s < n; ++s) {
          auto bi = co_await c->open_bi();
          if (!bi) break;
          if (!co_await bi->send.write_all(data)) break;
        }
        co_return *c;
      }(peer.ep, to, streams, bytes));
  if (!conn.valid()) die("peer connect");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto at = Mono::now();
  peer.rt.block_on([](quic::Connection c) -> quic::Task<void> {
    c.close(0, "peer goes");
    co_return;
  }(std::move(conn)));
  return at;
}

void stall(const Options& o) {
  // The peer, the honest client and the broker all share the CPUs with the
  // busy loops, as on a loaded two-CPU machine.
  pin_to(o.cpus);
  Victim v(o.cpus);
  BusyLoops busy(o.cpus, o.busy);
  HonestProbe probe(v.name, std::chrono::milliseconds(o.every_ms));
  Peer peer;
  std::vector<Mono::time_point> closes;
  const std::size_t stream_bytes = std::size_t(o.stream_mib) << 20;
  for (int round = 0; round < o.closes; ++round) {
    closes.push_back(peer_wave(peer, v.addr, o.streams, stream_bytes));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  probe.stop();
  fmt::print("broker, peer and client on CPUs {} beside {} busy loops; {} closes of a connection with {} streams "
             "of {} MiB (one round trip every {} ms)\n",
             fmt::join(o.cpus, ","), o.busy, o.closes, o.streams, o.stream_mib, o.every_ms);
  print_worst(probe, closes, std::chrono::seconds(3), "close");
  print_resident(v);
}

// After a peer's connection of 100 streams of 4 MiB has come and gone (so
// that the runtime's heap holds what it left), a local client sends large
// frames on a loopback stream of its own, then rests long enough for the
// broker to hand the frames' memory back.
void frames(const Options& o) {
  pin_to(o.cpus);
  Victim v(o.cpus);
  BusyLoops busy(o.cpus, o.busy);
  {
    Peer peer;
    (void)peer_wave(peer, v.addr, 100, std::size_t(4) << 20);
  }
  HonestProbe probe(v.name, std::chrono::milliseconds(o.every_ms));
  auto c = must_connect(v.name);
  const auto conn = call(c, "net-dial-loopback").payload["conn_id"];
  const auto own = call(c, "net-stream-open", Json{{"conn_id", conn}}).payload["stream_id"].get<std::uint64_t>();
  const std::string data = b64::encode(std::string(std::size_t(o.stream_mib) << 20, 'f'));
  std::vector<Mono::time_point> rests;
  for (int round = 0; round < o.closes; ++round) {
    for (int i = 0; i < o.streams; ++i) {
      auto r = call(c, "net-stream-send", Json{{"stream_id", own}, {"data_b64", data}, {"op_id", 1'000'000 * (round + 1) + i}});
      if (r.kind != "net-sent") die("large send: " + r.payload.dump());
    }
    rests.push_back(Mono::now());
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  probe.stop();
  fmt::print("broker and clients on CPUs {} beside {} busy loops; {} rounds of {} sends of {} MiB, each followed "
             "by 3 s of rest (one round trip every {} ms)\n",
             fmt::join(o.cpus, ","), o.busy, o.closes, o.streams, o.stream_mib, o.every_ms);
  print_worst(probe, rests, std::chrono::seconds(3), "rest");
  print_resident(v);
}

// A client subscribes from seq 0 to a stream whose backlog is full, again
// and again, while the stream goes on receiving a chunk every 5 ms: each
// replay must not hold up the runtime, which pushes the stream's chunks and
// trims the budget.
void replay(const Options& o) {
  pin_to(o.cpus);
  Victim v(o.cpus);
  BusyLoops busy(o.cpus, o.busy);
  auto c = must_connect(v.name);
  const auto conn = call(c, "net-dial-loopback").payload["conn_id"];
  const auto own = call(c, "net-stream-open", Json{{"conn_id", conn}}).payload["stream_id"].get<std::uint64_t>();
  // Full: 256 chunks of 64 KiB (a pipe hands over one send per chunk).
  const std::string chunk = b64::encode(std::string(65536, 'r'));
  for (int i = 0; i < 256; ++i) send(c, "net-stream-send", Json{{"stream_id", own}, {"data_b64", chunk}});
  (void)call(c, "net-status");  // the sends above are done
  HonestProbe probe(v.name, std::chrono::milliseconds(o.every_ms));
  std::vector<Mono::time_point> replays;
  for (int round = 0; round < o.closes; ++round) {
    auto r = must_connect(v.name);
    benchcleanup::Thread feed([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        send(c, "net-stream-send", Json{{"stream_id", own}, {"data_b64", chunk}});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    replays.push_back(Mono::now());
    send(r, "net-stream-subscribe", Json{{"stream_id", own - 1}, {"from_seq", 0}});
    // The replay, then at least one chunk live.
    for (int got = 0; got < 257;) {
      if (next(r).kind == "net-stream-data") ++got;
    }
    feed.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  probe.stop();
  fmt::print("broker and clients on CPUs {} beside {} busy loops; {} replays of a full backlog (256 chunks of "
             "64 KiB) from seq 0, a chunk more arriving every 5 ms (one round trip every {} ms)\n",
             fmt::join(o.cpus, ","), o.busy, o.closes, o.every_ms);
  print_worst(probe, replays, std::chrono::milliseconds(500), "replay");
}

// What FrameReader::next says at the end of the connection.
constexpr std::string_view kEnded = "the connection ended";

// Frames of a client connection, read in large reads by a client that keeps
// up with the broker: each body is a view into the buffer, valid until the
// next call, and nothing is decoded that the caller does not ask for.
class FrameReader {
 public:
  explicit FrameReader(const platform::Stream& s) : fd_(s.fd()) {}

  // The next frame's body, or why there is none: the end of the connection,
  // an error, or `patience` without a byte.
  std::expected<std::string_view, std::string> next(std::chrono::milliseconds patience) {
    for (;;) {
      const std::size_t avail = tail_ - head_;
      if (avail >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + head_);
        const std::size_t len =
            std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (len > MAX_FRAME_LEN) return std::unexpected(fmt::format("a frame of {} bytes", len));
        if (avail >= 4 + len) {
          const std::string_view body(buf_.data() + head_ + 4, len);
          head_ += 4 + len;
          return body;
        }
        make_room(4 + len);
      } else {
        make_room(4);
      }
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, int(patience.count()));
      if (ready == 0)
        return std::unexpected(fmt::format("nothing came for {} s", patience.count() / 1000));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
      }
      const ssize_t n = ::read(fd_, buf_.data() + tail_, buf_.size() - tail_);
      if (n == 0) return std::unexpected(std::string(kEnded));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("read: {}", std::strerror(errno)));
      }
      tail_ += std::size_t(n);
    }
  }

 private:
  // Room after the unread bytes for a frame of `frame` bytes in all, and
  // for a read of some size.
  void make_room(std::size_t frame) {
    if (buf_.size() - head_ >= frame && tail_ < buf_.size()) return;
    const std::size_t avail = tail_ - head_;
    std::memmove(buf_.data(), buf_.data() + head_, avail);
    head_ = 0;
    tail_ = avail;
    if (buf_.size() < frame || tail_ == buf_.size()) buf_.resize(std::max(frame, buf_.size() * 2));
  }

  int fd_;
  std::string buf_ = std::string(std::size_t(4) << 20, '\0');
  std::size_t head_ = 0, tail_ = 0;
};

// A "net-stream-data" frame, read without a JSON decode: the broker writes
// its keys in one order and its data as base64 straight into the frame.
struct DataFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string_view data_b64;
};

constexpr std::string_view kDataHead =
    R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";

bool is_data_frame(std::string_view body) { return body.starts_with(kDataHead); }

// Nothing when the frame is not as the broker writes it.
std::optional<DataFrame> data_frame(std::string_view body) {
  DataFrame f;
  std::string_view rest = body.substr(kDataHead.size());
  const auto number = [&](std::uint64_t& out, std::string_view then) {
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc{}) return false;
    rest.remove_prefix(std::size_t(end - rest.data()));
    if (!rest.starts_with(then)) return false;
    rest.remove_prefix(then.size());
    return true;
  };
  if (!number(f.stream_id, R"(,"seq":)") || !number(f.seq, R"(,"data_b64":")") ||
      !rest.ends_with(R"("}})"))
    return std::nullopt;
  f.data_b64 = rest.substr(0, rest.size() - 3);
  return f;
}

// ---- replays ----

constexpr int kReplayStreams = 8;
constexpr std::uint64_t kBacklogChunks = 256;  // the host's default backlog, in chunks
constexpr std::size_t kReplayChunk = 65536;    // bytes: the largest chunk a stream reads
// Bytes naming a chunk at its start: a multiple of 3, so that its base64
// stands alone before the rest's.
constexpr std::size_t kChunkLabel = 48;
// How long a client waits for the broker's next frame before it calls the
// run stalled.
constexpr std::chrono::milliseconds kPatience{20'000};

// What each chunk of the replayed streams holds: a label naming its stream
// and seq, then bytes of its stream's own pattern. Kept as base64, as the
// frames carry it, so that a chunk is checked by comparing text.
struct ReplayData {
  std::array<std::string, kReplayStreams> tail_b64;  // the pattern after the label, per stream

  ReplayData() {
    for (int s = 0; s < kReplayStreams; ++s) {
      std::string tail(kReplayChunk - kChunkLabel, '\0');
      for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = char('A' + (i * 7 + std::size_t(s) * 3) % 26);
      tail_b64[std::size_t(s)] = b64::encode(tail);
    }
  }
  static std::string label_b64(int stream, std::uint64_t seq) {
    std::string label = fmt::format("replays: stream {} chunk {}", stream, seq);
    label.resize(kChunkLabel - 1, '.');
    label += '\n';
    return b64::encode(label);
  }
  std::string chunk_b64(int stream, std::uint64_t seq) const {
    return label_b64(stream, seq) + tail_b64[std::size_t(stream)];
  }
  bool matches(int stream, std::uint64_t seq, std::string_view b64) const {
    const std::string label = label_b64(stream, seq);
    const std::string& tail = tail_b64[std::size_t(stream)];
    return b64.size() == label.size() + tail.size() && b64.starts_with(label) &&
           b64.ends_with(tail);
  }
};

// Eight loopback pairs whose far ends hold a full backlog each and have
// finished: the far ends' stream ids.
std::vector<std::uint64_t> full_streams(const platform::Stream& c, const ReplayData& data) {
  const auto conn = call(c, "net-dial-loopback").payload["conn_id"];
  std::vector<std::uint64_t> local;
  for (int s = 0; s < kReplayStreams; ++s) {
    auto r = call(c, "net-stream-open", Json{{"conn_id", conn}});
    if (r.kind != "net-stream-opened") die("open a loopback pair: " + r.payload.dump());
    local.push_back(r.payload["stream_id"].get<std::uint64_t>());
  }
  // One send per chunk: a loopback pipe hands a send of 64 KiB over whole.
  for (int s = 0; s < kReplayStreams; ++s) {
    for (std::uint64_t seq = 0; seq < kBacklogChunks; ++seq) {
      send(c, "net-stream-send",
           Json{{"stream_id", local[std::size_t(s)]}, {"data_b64", data.chunk_b64(s, seq)}});
    }
    send(c, "net-stream-send",
         Json{{"stream_id", local[std::size_t(s)]}, {"data_b64", ""}, {"finish", true}});
  }
  // Sends answer only when they fail: this answer comes after theirs.
  if (auto r = call(c, "net-status"); r.kind != "net-status-reply")
    die("a send failed: " + r.payload.dump());
  std::vector<std::uint64_t> far;
  for (std::uint64_t id : local) far.push_back(id - 1);
  // Until the host has read every chunk of every stream and its end.
  const auto give_up = Mono::now() + kPatience;
  for (;;) {
    int full = 0;
    std::string short_one;
    for (const auto& st : streams_of(c)) {
      const auto id = st["stream_id"].get<std::uint64_t>();
      if (std::find(far.begin(), far.end(), id) == far.end()) continue;
      const auto n = st["next_seq"].get<std::uint64_t>();
      if (n == kBacklogChunks && st["finished"].get<bool>()) {
        ++full;
      } else if (short_one.empty()) {
        short_one = fmt::format("stream {} holds {} chunks{}", id, n,
                                st["finished"].get<bool>() ? ", finished" : "");
      }
    }
    if (full == kReplayStreams) return far;
    if (Mono::now() > give_up)
      die(fmt::format("the streams did not fill in {} s: {}", kPatience.count() / 1000, short_one));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sleeps for `d` unless asked to stop first; false when asked.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// One replay as the client saw it.
struct ReplaySeen {
  std::uint64_t next = 0;  // the seq wanted next
  bool ended = false;      // its end came
  std::string fault;       // the first thing wrong with it
  bool whole() const { return ended && fault.empty() && next == kBacklogChunks; }
};

struct RepResult {
  int whole = 0;             // replays that arrived whole
  std::uint64_t chunks = 0;  // data frames read
  double ms = 0;             // from the first subscribe to the last replay's end, or to the stop
  bool cut = false;          // the broker ended the connection first
  std::string stopped;       // why reading stopped before every replay had ended, if it did
  std::vector<std::string> faults;
};

// One client connection subscribes to every stream from seq 0 and reads
// until each replay has ended.
RepResult one_rep(const std::string& broker, const std::vector<std::uint64_t>& far,
                  const ReplayData& data, int spacing_ms) {
  auto r = must_connect(broker);
  FrameReader in(r);
  std::array<ReplaySeen, kReplayStreams> seen;
  RepResult out;
  const auto subscribe = [&](int s) {
    // A cut connection refuses the rest: that is reported below, not here.
    return codec::write_frame(
               r, Envelope::make("net-stream-subscribe",
                                 Json{{"stream_id", far[std::size_t(s)]}, {"from_seq", 0}}))
        .has_value();
  };
  const auto t0 = Mono::now();
  benchcleanup::Thread spaced;
  if (spacing_ms == 0) {
    for (int s = 0; s < kReplayStreams && subscribe(s); ++s) {
    }
  } else {
    spaced = benchcleanup::Thread([&](std::stop_token stop) {
      for (int s = 0; s < kReplayStreams && subscribe(s); ++s) {
        if (s + 1 < kReplayStreams &&
            !sleep_unless_stopped(stop, std::chrono::milliseconds(spacing_ms)))
          return;
      }
    });
  }
  int ended = 0, refused = 0;
  while (ended + refused < kReplayStreams) {
    auto body = in.next(kPatience);
    if (!body) {
      out.stopped = body.error();
      out.cut = body.error() == kEnded;
      break;
    }
    if (is_data_frame(*body)) {
      const auto f = data_frame(*body);
      if (!f) {
        out.faults.push_back(fmt::format("a net-stream-data frame not as the broker writes it: {}",
                                         body->substr(0, 120)));
        continue;
      }
      ++out.chunks;
      const auto at = std::find(far.begin(), far.end(), f->stream_id);
      if (at == far.end()) {
        out.faults.push_back(
            fmt::format("data of stream {}, which was not subscribed to", f->stream_id));
        continue;
      }
      const int s = int(at - far.begin());
      ReplaySeen& rs = seen[std::size_t(s)];
      if (rs.fault.empty()) {
        if (rs.ended) {
          rs.fault = fmt::format("seq {} after its end", f->seq);
        } else if (f->seq != rs.next) {
          rs.fault = fmt::format("seq {} where {} was due", f->seq, rs.next);
        } else if (!data.matches(s, f->seq, f->data_b64)) {
          rs.fault = fmt::format("seq {}: not the bytes sent", f->seq);
        }
      }
      rs.next = f->seq + 1;
      continue;
    }
    auto env = codec::decode_body(*body);
    if (!env) {
      out.faults.push_back("an undecodable frame: " + env.error().text);
      continue;
    }
    if (env->kind == "net-stream-eof") {
      const auto id = env->payload.value("stream_id", std::uint64_t{0});
      const auto at = std::find(far.begin(), far.end(), id);
      if (at == far.end()) {
        out.faults.push_back(fmt::format("the end of stream {}, which was not subscribed to", id));
        continue;
      }
      ReplaySeen& rs = seen[std::size_t(at - far.begin())];
      const auto next_seq = env->payload.value("next_seq", std::uint64_t{0});
      if (rs.fault.empty() && rs.ended) rs.fault = "a second end";
      if (rs.fault.empty() && (next_seq != kBacklogChunks || rs.next != kBacklogChunks)) {
        rs.fault = fmt::format("its end (next_seq {}) after {} of {} chunks", next_seq, rs.next,
                               kBacklogChunks);
      }
      if (!rs.ended) ++ended;
      rs.ended = true;
      if (ended == kReplayStreams)
        out.ms = std::chrono::duration<double, std::milli>(Mono::now() - t0).count();
    } else if (env->kind == "error") {
      ++refused;
      out.faults.push_back("error: " + env->payload.value("message", std::string()));
    } else {
      out.faults.push_back("an unexpected " + env->kind);
    }
  }
  if (!out.stopped.empty())
    out.ms = std::chrono::duration<double, std::milli>(Mono::now() - t0).count();
  spaced.stop();
  for (int s = 0; s < kReplayStreams; ++s) {
    const ReplaySeen& rs = seen[std::size_t(s)];
    if (rs.whole()) {
      ++out.whole;
    } else if (!rs.fault.empty()) {
      out.faults.push_back(fmt::format("stream {}: {}", far[std::size_t(s)], rs.fault));
    }
  }
  return out;
}

int replays(const Options& o) {
  const ReplayData data;
  Victim v;
  auto c = must_connect(v.name);
  const auto far = full_streams(c, data);
  const std::string how =
      o.spacing_ms == 0 ? std::string("in a burst") : fmt::format("{} ms apart", o.spacing_ms);
  fmt::print(
      "{} finished streams of a full backlog ({} chunks of {} KiB); one client subscribes "
      "to all from seq 0, {}, and reads them; {} times\n",
      kReplayStreams, kBacklogChunks, kReplayChunk / 1024, how, o.reps);
  std::fflush(stdout);
  std::vector<double> times;
  std::vector<int> whole;
  bool faulty = false;
  for (int rep = 1; rep <= o.reps; ++rep) {
    const RepResult r = one_rep(v.name, far, data, o.spacing_ms);
    whole.push_back(r.whole);
    if (r.whole == kReplayStreams) {
      times.push_back(r.ms);
      fmt::print("rep {}: {} of {} replays whole in {:.1f} ms ({} chunks)\n", rep, r.whole,
                 kReplayStreams, r.ms, r.chunks);
    } else {
      faulty = true;
      if (r.cut) {
        fmt::print("rep {}: connection cut after {} of {} replays, {} chunks ({:.1f} ms)\n", rep,
                   r.whole, kReplayStreams, r.chunks, r.ms);
      } else if (!r.stopped.empty()) {
        fmt::print("rep {}: reading stopped after {} of {} replays, {} chunks ({:.1f} ms): {}\n",
                   rep, r.whole, kReplayStreams, r.chunks, r.ms, r.stopped);
      } else {
        fmt::print("rep {}: {} of {} replays whole ({} chunks)\n", rep, r.whole, kReplayStreams,
                   r.chunks);
      }
    }
    for (const auto& f : r.faults) fmt::print("  {}\n", f);
    std::fflush(stdout);
  }
  std::sort(times.begin(), times.end());
  fmt::print("replays whole each time: {}\n", fmt::join(whole, ", "));
  if (times.empty()) {
    fmt::print("no rep had all {} replays whole\n", kReplayStreams);
  } else {
    fmt::print("median {:.1f} ms over the {} reps with all {} whole (min {:.1f}, max {:.1f})\n",
               times[times.size() / 2], times.size(), kReplayStreams, times.front(), times.back());
  }
  if (faulty) benchcleanup::say(fmt::format("{}: a replay did not arrive whole", kProg));
  return faulty ? 1 : 0;
}

// ---- tiny ----

constexpr int kTinyKeys = 16;
constexpr int kTinyConnsPerKey = 8;  // the host's most per remote key
constexpr int kTinyAddresses = 4;    // 127.0.0.1-4, 32 connections each: the most per source IP
constexpr int kTinyStreamsPerConn = 100;  // the transport's most

// A client connection that does not end the run when the broker goes: its
// requests answer with why they failed.
class FrailClient {
 public:
  static std::expected<FrailClient, std::string> connect(const std::string& broker) {
    auto s = transport::connect(broker);
    if (!s) return std::unexpected("connect: " + s.error().text);
    if (!codec::write_frame(
            *s, Envelope::make("hello", Json{{"protocol_version", 1}, {"role", "brain"}})))
      return std::unexpected("hello: the broker closed the connection");
    return FrailClient(std::move(*s));
  }

  std::expected<void, std::string> send(const std::string& kind, Json payload) {
    if (!codec::write_frame(s_, Envelope::make(kind, std::move(payload))))
      return std::unexpected(kind + ": the broker closed the connection");
    return {};
  }

  std::expected<Envelope, std::string> next() {
    auto body = in_.next(kPatience);
    if (!body) return std::unexpected(body.error());
    auto env = codec::decode_body(*body);
    if (!env) return std::unexpected("an undecodable frame: " + env.error().text);
    return std::move(*env);
  }

  // The answer of kind `want` to a request; an error event or another kind
  // is a failure.
  std::expected<Envelope, std::string> call(const std::string& kind, Json payload,
                                            std::string_view want) {
    if (auto r = send(kind, std::move(payload)); !r) return std::unexpected(r.error());
    auto env = next();
    if (!env) return std::unexpected(kind + ": " + env.error());
    if (env->kind != want)
      return std::unexpected(fmt::format("{}: {} {}", kind, env->kind, env->payload.dump()));
    return env;
  }

 private:
  explicit FrailClient(platform::Stream s) : s_(std::move(s)), in_(s_) {}
  platform::Stream s_;
  FrameReader in_;  // reads s_'s descriptor, which a move keeps
};

// A new client's round trip on a loopback pair: open, subscribe to the far
// end, send a line and read it back. Empty when served, else why not.
std::string serve_check(const std::string& broker) {
  auto c = FrailClient::connect(broker);
  if (!c) return c.error();
  auto conn = c->call("net-dial-loopback", nullptr, "net-dialed");
  if (!conn) return conn.error();
  auto opened =
      c->call("net-stream-open", Json{{"conn_id", conn->payload["conn_id"]}}, "net-stream-opened");
  if (!opened) return opened.error();
  const auto local = opened->payload["stream_id"].get<std::uint64_t>();
  const std::string line = "tiny: a new client is served\n";
  if (auto r = c->send("net-stream-subscribe", Json{{"stream_id", local - 1}, {"from_seq", 0}}); !r)
    return r.error();
  if (auto r =
          c->send("net-stream-send", Json{{"stream_id", local}, {"data_b64", b64::encode(line)}});
      !r)
    return r.error();
  for (;;) {
    auto ev = c->next();
    if (!ev) return "reading its line back: " + ev.error();
    if (ev->kind == "error") return "error: " + ev->payload.value("message", std::string());
    if (ev->kind != "net-stream-data") continue;
    if (ev->payload.value("stream_id", std::uint64_t{0}) != local - 1) continue;
    const auto got = b64::decode_u8(ev->payload.value("data_b64", std::string()));
    if (!got || std::string(got->begin(), got->end()) != line) return "its line came back altered";
    return "";
  }
}

// What a wait status says.
std::string wait_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

std::string memory_text(pid_t pid) {
  return fmt::format("address space {:.1f} MiB, resident {:.1f} MiB",
                     mib(status_kib(pid, "VmSize")), mib(rss_kib(pid)));
}

// Streams the broker lists from peers, and how many of them have their
// byte; nothing once the broker no longer answers.
std::optional<std::pair<std::size_t, std::size_t>> peer_streams(FrailClient& c,
                                                                const std::string& own_id) {
  auto r = c.call("net-streams", nullptr, "net-streams-reply");
  if (!r) return std::nullopt;
  std::size_t listed = 0, with_byte = 0;
  for (const auto& st : r->payload["streams"]) {
    if (st["remote_id_hex"] == own_id) continue;
    ++listed;
    with_byte += st["next_seq"].get<std::uint64_t>() > 0;
  }
  return std::pair{listed, with_byte};
}

int tiny(const Options& o) {
  const int conns = kTinyKeys * kTinyConnsPerKey;
  const int total = conns * kTinyStreamsPerConn;
  Victim v(VictimOptions{{}, std::uint64_t(o.as_limit_mib), true});
  if (o.as_limit_mib > 0)
    fmt::print("broker under an address-space limit (RLIMIT_AS) of {} MiB\n", o.as_limit_mib);
  // Before any client: each thread the broker starts for one maps stacks
  // and heap arenas of its own.
  fmt::print("broker before, idle: {}\n", memory_text(v.pid()));
  std::fflush(stdout);
  auto c = FrailClient::connect(v.name);
  if (!c) die(c.error());
  auto status = c->call("net-status", nullptr, "net-status-reply");
  if (!status) die(status.error());
  const auto own_id = status->payload.value("node_id_hex", std::string());
  fmt::print("broker with one client: {}\n", memory_text(v.pid()));
  std::fflush(stdout);

  quic::Runtime rt;
  std::vector<quic::Endpoint> keys;
  for (int k = 0; k < kTinyKeys; ++k)
    keys.push_back(bind_peer_endpoint(rt, fmt::format("127.0.0.{}:0", 1 + k % kTinyAddresses)));
  const auto t0 = Mono::now();
  const HeldOpen held = hold_open(rt, keys, kTinyConnsPerKey, v.addr, kTinyStreamsPerConn, {'t'});

  // Until the broker has every stream's byte, or it stops getting more.
  std::size_t listed = 0, with_byte = 0;
  bool answering = true;
  for (auto last_change = Mono::now(); Mono::now() - last_change < std::chrono::seconds(2);) {
    const auto now = peer_streams(*c, own_id);
    if (!now) {
      answering = false;
      break;
    }
    if (*now != std::pair{listed, with_byte}) last_change = Mono::now();
    std::tie(listed, with_byte) = *now;
    if (with_byte >= held.streams->size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double secs = std::chrono::duration<double>(Mono::now() - t0).count();
  fmt::print(
      "{} keys on 127.0.0.1-{}: {} of {} connections made, {} of {} one-byte streams "
      "opened ({} bytes in all); the broker lists {} of them, {} with their byte "
      "({:.1f} s)\n",
      kTinyKeys, kTinyAddresses, held.conns->size(), conns, held.streams->size(), total, held.streams->size(),
      listed, with_byte, secs);
  // Once its resident set has stopped falling (memory handed back a little
  // after the work counts).
  if (answering) (void)settled_rss_kib(v.pid());
  std::optional<int> died = v.broker.ended();
  fmt::print("broker after: {}\n", died        ? std::string("gone")
                                   : answering ? memory_text(v.pid())
                                               : "no answer to net-streams");
  std::fflush(stdout);

  const std::string unserved = died ? "the broker is gone" : serve_check(v.name);
  fmt::print("a new client (loopback open, send, read back): {}\n",
             unserved.empty() ? "served" : "NOT served: " + unserved);
  // A broker that failed may take a moment to end.
  if (!died) died = v.broker.ended();
  for (int i = 0; i < 10 && !died && !unserved.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    died = v.broker.ended();
  }
  if (died) {
    const std::string said = v.last_stderr_line();
    fmt::print("broker died: {}; its last words: {}\n", wait_text(*died),
               said.empty() ? "(none)" : said);
  } else {
    fmt::print("broker alive: {}\n", memory_text(v.pid()));
  }
  let_go(rt, held.conns, held.streams);
  return died || !unserved.empty() ? 1 : 0;
}

// A mode's exit status: 0 unless it says otherwise.
using Mode = int (*)(const Options&);
template <void (*M)(const Options&)>
int ends_well(const Options& o) {
  M(o);
  return 0;
}
constexpr std::array<std::string_view, 9> kModeNames{"dials",  "hold",   "loopback", "hog", "stall",
                                                     "frames", "replay", "replays",  "tiny"};
constexpr std::array<Mode, 9> kModes{ends_well<dials>,  ends_well<hold>,  ends_well<loopback>,
                                     ends_well<hog>,    ends_well<stall>, ends_well<frames>,
                                     ends_well<replay>, replays,          tiny};

// The options that take a whole number: name, field, range.
struct Count {
  std::string_view name;
  int Options::*field;
  int lo, hi;
};
constexpr std::array<Count, 10> kCounts{{{"--dials", &Options::dials, 1, 1'000'000},
                                         {"--clients", &Options::clients, 1, 100'000},
                                         {"--closes", &Options::closes, 1, 100'000},
                                         {"--busy", &Options::busy, 0, 64},
                                         {"--streams", &Options::streams, 1, 100},
                                         {"--stream-mib", &Options::stream_mib, 1, 64},
                                         {"--every-ms", &Options::every_ms, 1, 1000},
                                         {"--reps", &Options::reps, 1, 1000},
                                         {"--spacing-ms", &Options::spacing_ms, 0, 10'000},
                                         {"--as-limit-mib", &Options::as_limit_mib, 64, 1 << 20}}};

std::string usage() {
  return fmt::format(
      "usage: net_bounds_bench {} [options]\n"
      "options, each with a value [default]:\n"
      "  --dials N         dials, hold: the client's dials to the one honest peer [130, 10]\n"
      "  --clients N       loopback: clients that each leave a pair unfinished [40]\n"
      "  --closes N        stall, frames, replay: rounds [5]\n"
      "  --cpus LIST       stall, frames, replay: the CPUs the broker, the peers and the clients\n"
      "                    share, e.g. 2,3 [the first two this process may run on]\n"
      "  --busy N          stall, frames, replay: busy loops beside them on those CPUs [4]\n"
      "  --streams N       stall, frames: streams of the peer's connection, sends of a round "
      "[100]\n"
      "  --stream-mib N    stall, frames: MiB on each stream, of each send [4]\n"
      "  --every-ms N      stall, frames, replay: ms between an honest client's round trips [20]\n"
      "  --reps N          replays: rounds, each on a new client connection [5]\n"
      "  --spacing-ms N    replays: ms between the 8 subscribes; 0 sends them in a burst [0]\n"
      "  --as-limit-mib N  tiny: the broker's address-space bound in MiB (RLIMIT_AS, as\n"
      "                    ulimit -v), at least 64 [none]\n",
      fmt::join(kModeNames, "|"));
}

// The CPUs this process may run on: online and in its affinity set.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// A comma-separated list of CPUs, each one this process may run on.
std::vector<int> parse_cpus(std::string_view text, const std::vector<int>& allowed) {
  std::vector<int> out;
  for (std::string_view rest = text;;) {
    const auto comma = rest.find(',');
    const int c = int(benchargs::whole(kProg, "each CPU of --cpus", rest.substr(0, comma), 0, CPU_SETSIZE - 1));
    if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) {
      benchargs::refuse(kProg, fmt::format("--cpus names CPU {}, which is not online or not one this process may "
                                           "run on ({})",
                                           c, fmt::join(allowed, ",")));
    }
    out.push_back(c);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

std::pair<Mode, Options> parse(int argc, char** argv) {
  const std::string help = usage();
  benchargs::help_if_asked(argc, argv, help);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const auto m = std::find(kModeNames.begin(), kModeNames.end(), mode);
  if (m == kModeNames.end()) benchargs::unknown_mode(kProg, mode, kModeNames);
  Options o;
  const auto allowed = allowed_cpus();
  for (int i = 2; i < argc; i += 2) {
    const std::string_view k = argv[i];
    if (i + 1 >= argc) benchargs::refuse(kProg, fmt::format("missing value for {}", k));
    const std::string_view val = argv[i + 1];
    const auto count = std::find_if(kCounts.begin(), kCounts.end(), [&](const Count& c) { return c.name == k; });
    if (count != kCounts.end()) {
      o.*(count->field) = int(benchargs::whole(kProg, k, val, count->lo, count->hi));
    } else if (k == "--cpus") {
      o.cpus = parse_cpus(val, allowed);
    } else {
      benchargs::refuse(kProg, fmt::format("unknown option \"{}\"", k));
    }
  }
  if (o.cpus.empty()) o.cpus.assign(allowed.begin(), allowed.begin() + std::min<std::size_t>(2, allowed.size()));
  return {kModes[std::size_t(m - kModeNames.begin())], o};
}

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  const auto [mode, options] = parse(argc, argv);
  benchcleanup::run([&] { return mode(options); });
}
