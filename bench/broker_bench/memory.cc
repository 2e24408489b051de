// Memory: the broker with a full ring (M2), and idle sessions of every server.

#include "harness.h"

namespace brokerbench {
namespace {

struct Memory {
  // idle1_kib is the growth for the first session alone. idle100_kib is the growth for all 100
  // sessions divided by 100, measured from the same baseline.
  double idle1_kib = 0, idle100_kib = 0;  // RSS growth per session
};

// A broker holding one full ring: its RSS, its RSS before the session, and
// the bytes the ring holds.
struct RingMemory {
  double rss_mib = 0, empty_mib = 0, held_mib = 0;
  // The drained chunk count, capped at 4096 by qel_ring_memory.
  std::uint64_t chunks = 0;
};

// Every RSS reading here follows this 300 ms pause, which gives the broker time to finish the work
// of the step before it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

Memory qel_memory(const std::string& self) {
  Memory m;
  {
    BrokerProc b = start_broker(self, "qel-bench-mem-idle.sock");
    // Set before any client is constructed, so that the clients below reach this broker and not
    // another one.
    QelClient::name() = b.name;
    { QelClient warm; }
    settle();
    // The baseline is read after a client has connected and gone away, so the cost of a first
    // connection is not charged to the first session.
    const double base = double(proc_rss_kib(b.pid));
    std::vector<std::unique_ptr<QelClient>> cs;
    // Each client stays in cs, which keeps its session open until the readings are done. cs is
    // cleared only before the broker stops.
    auto one = [&] {
      cs.push_back(std::make_unique<QelClient>());
      spawn_session(*cs.back(), "exec cat");
    };
    one();
    settle();
    m.idle1_kib = double(proc_rss_kib(b.pid)) - base;
    // The loop starts at 1 because one session already exists, which makes 100 in all.
    for (int i = 1; i < 100; ++i) one();
    settle();
    // For example, a 10000 KiB baseline and 12000 KiB after 100 sessions give 20 KiB per session.
    m.idle100_kib = (double(proc_rss_kib(b.pid)) - base) / 100;
    cs.clear();
    stop_broker(b);
  }
  return m;
}

// The script first blocks on reading the fifo. That lets empty_mib be read before any output
// exists. release() then lets the script run, and drain_until reads until `bytes` have arrived.
// The 4096 is the chunk count of a full ring, and qel_replay treats fewer chunks as a ring that
// did not fill.
RingMemory qel_ring_memory(Work& w, const std::string& self, const std::string& script, std::uint64_t bytes) {
  // The socket name comes from w.fresh, so the full-ring and small-ring brokers get distinct
  // sockets.
  BrokerProc b = start_broker(self, fmt::format("qel-bench-mem-{}.sock", w.fresh("r").filename().string()));
  QelClient::name() = b.name;
  auto fifo = w.fifo();
  QelClient c;
  settle();
  RingMemory m;
  m.empty_mib = double(proc_rss_kib(b.pid)) / 1024;
  spawn_session(c, fmt::format("read _ < {}; {}", fifo.string(), script));
  release(fifo);
  // d.held is the number of bytes the ring still holds after the drain.
  Drained d = drain_until(c, bytes, 4096);
  settle();
  m.rss_mib = double(proc_rss_kib(b.pid)) / 1024;
  m.held_mib = double(d.held) / double(kMiB);
  // Caps the count at the ring's 4096 chunks, matching the bound passed to drain_until.
  m.chunks = std::min<std::uint64_t>(d.chunks, 4096);
  stop_broker(b);
  return m;
}

// The ring full of the 32 MiB file's chunks, and full of one-line chunks,
// where per-entry overhead shows.
RingMemory qel_full_ring(Work& w, const std::string& self) {
  // The trailing exec sleep 600 keeps the session alive after cat ends, so the ring stays full
  // while RSS is read.
  return qel_ring_memory(w, self, fmt::format("cat {}; exec sleep 600", w.payload(32).string()), w.expected(32).bytes);
}

RingMemory qel_small_ring(Work& w, const std::string& self) {
  std::uint64_t bytes = 0;
  // Adds up the exact bytes the loop below emits, counting each number with a CR LF ending.
  // Numbers 0 to 9 give 3 bytes each, 10 to 99 give 4, 100 to 999 give 5, and 1000 to 5999 give 6,
  // for 34890 in all.
  for (int i = 0; i < 6000; ++i) bytes += fmt::format("{}\r\n", i).size();
  return qel_ring_memory(w, self, "i=0; while [ $i -lt 6000 ]; do echo $i; i=$((i+1)); done; exec sleep 600", bytes);
}

std::uint64_t sum_rss_kib(const std::vector<pid_t>& pids) {
  std::uint64_t t = 0;
  for (auto p : pids) t += proc_rss_kib(p);
  return t;
}

// tmux and dtach: server RSS for 1 and 100 idle sessions.
std::pair<double, double> tmux_idle(Work& w) {
  // Unlike qel's figures, `one` is the whole tmux server's RSS, not growth over a baseline.
  Tmux t = tmux_start(w, "i0", "exec cat");
  settle();
  const double one = double(proc_rss_kib(t.server));
  for (int i = 1; i < 100; ++i) {
    // Each further session comes from its own tmux command, and each command is waited for before
    // the next one starts.
    wait_proc(spawn_proc(t.cmd({"new-session", "-d", "-s", fmt::format("i{}", i), "-x", "80", "-y", "24", "exec cat"}),
                         false, false).pid);
  }
  settle();
  const double hundred = double(proc_rss_kib(t.server));
  tmux_stop(t);
  // The second value is the server's total RSS divided by 100.
  return {one, hundred / 100};
}

std::pair<double, double> dtach_idle(Work& w) {
  std::vector<pid_t> masters;
  // dtach runs one master process per session, each on a fresh socket. The next master starts only
  // after this one's socket file appears, waiting up to 10 for it.
  auto one = [&] {
    auto sock = w.fresh("dtach.sock");
    masters.push_back(spawn_proc(dtach_master(sock, "exec cat"), false, false).pid);
    wait_file(sock, 10);
  };
  one();
  settle();
  // The RSS of all masters is summed, since no process is shared between them.
  const double first = double(sum_rss_kib(masters));
  for (int i = 1; i < 100; ++i) one();
  settle();
  const double hundred = double(sum_rss_kib(masters));
  // Every master is terminated and then reaped before returning.
  for (auto p : masters) {
    ::kill(p, SIGTERM);
    wait_proc(p);
  }
  return {first, hundred / 100};
}

}  // namespace

void run_ring_memory(const Round& rd) {
  Work& w = rd.w;
  Table& t = rd.t;
  const std::string& self = rd.self;
  RingMemory f = qel_full_ring(w, self);
  t.add("M2 full ring: RSS", "MiB", "qel", f.rss_mib);
  t.add("M2 full ring: empty broker RSS", "MiB", "qel", f.empty_mib);
  t.add("M2 full ring: held", "MiB", "qel", f.held_mib);
  // Held bytes divided by the chunk count. For example, 8 MiB held in 4096 chunks gives 2048 B.
  t.add("M2 full ring: mean chunk", "B", "qel", f.held_mib * double(kMiB) / double(f.chunks));
  t.add("M2 growth / held", "x", "qel", (f.rss_mib - f.empty_mib) / f.held_mib);
  // The ratio must stay at or below 1.0 through the limit that follows. For example, 16 MiB held
  // allows an RSS of up to 26.4 MiB.
  t.add("M2 RSS / (1.15 held + 8 MiB)", "x", "qel", f.rss_mib / (1.15 * f.held_mib + 8));
  t.limit("M2 RSS / (1.15 held + 8 MiB)", 1.0);
  RingMemory s = qel_small_ring(w, self);
  t.add("M2 small chunks: RSS growth", "MiB", "qel", s.rss_mib - s.empty_mib);
  t.add("M2 small chunks: held", "MiB", "qel", s.held_mib);
  // The ring runs pointed QelClient at their own brokers, so this points it back at the round's
  // broker for the runs that follow.
  QelClient::name() = rd.b.name;
}

void run_idle_memory(const Options& o, Work& w, const std::string& self, Table& t) {
  // Each peer is measured only when it is among the requested peers.
  if (o.peers.contains("qel")) {
    Memory m = qel_memory(self);
    t.add("M idle session, 1 of 1", "KiB", "qel", m.idle1_kib);
    t.add("M idle session, each of 100", "KiB", "qel", m.idle100_kib);
  }
  if (o.peers.contains("tmux")) {
    auto [one, each] = tmux_idle(w);
    t.add("M idle session, 1 of 1", "KiB", "tmux", one);
    t.add("M idle session, each of 100", "KiB", "tmux", each);
  }
  if (o.peers.contains("dtach")) {
    auto [one, each] = dtach_idle(w);
    t.add("M idle session, 1 of 1", "KiB", "dtach", one);
    t.add("M idle session, each of 100", "KiB", "dtach", each);
  }
}

}  // namespace brokerbench
