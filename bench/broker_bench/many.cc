// Many sessions at once, each `cat` of a prepared file to its own client.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cleanup.h"
#include "harness.h"

namespace brokerbench {
namespace {

struct ManyRun {
  double seconds = 0;        // first release to the last client's last byte
  double server_cpu = 0;     // the servers' CPU (the bare readers' own threads)
  double client_cpu = 0;     // the reading clients' own threads (decoding and checking)
  double busy = 0;           // of the CPUs the benchmark may run on, the share busy meanwhile
  double busy_cpu = 0;       // their busy CPU seconds meanwhile, whoever ran
  double elsewhere_cpu = 0;  // busy CPU seconds of the other CPUs online meanwhile
  std::uint64_t chunks = 0;
  bool sound = true;
  std::string note;
};

// Busy and total time of the CPUs this process may run on, from /proc/stat
// (in its ticks): everything they ran, the broker, the children, the
// clients and the kernel's work for them. And the busy time of the other
// CPUs online: the kernel's workers that move a terminal's output to its
// reader are not bound to the benchmark's CPUs, and run there when those
// are busy.
struct CpuTicks {
  double busy = 0, total = 0;
  double busy_elsewhere = 0;
};

CpuTicks cpu_ticks() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::ifstream in("/proc/stat");
  std::string line;
  CpuTicks t;
  while (std::getline(in, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE) continue;
    const bool ours = CPU_ISSET(cpu, &set);
    std::istringstream fields(line.substr(line.find(' ')));
    std::vector<double> v{std::istream_iterator<double>(fields), std::istream_iterator<double>()};
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) {
      const bool busy = i != 3 && i != 4;  // idle and iowait are not busy
      if (ours) {
        t.total += v[i];
        if (busy) t.busy += v[i];
      } else if (busy) {
        t.busy_elsewhere += v[i];
      }
    }
  }
  return t;
}

// The share of the allowed CPUs busy between two readings, and the busy
// CPU seconds there and elsewhere.
void busy_between(ManyRun& r, const CpuTicks& a, const CpuTicks& b) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  r.busy = b.total > a.total ? (b.busy - a.busy) / (b.total - a.total) : 0;
  r.busy_cpu = (b.busy - a.busy) / hz;
  r.elsewhere_cpu = (b.busy_elsewhere - a.busy_elsewhere) / hz;
}

// Lets every child go, as close together as the fifos allow; the first
// release's time.
Clk::time_point release_all(const std::vector<fs::path>& fifos) {
  std::optional<Clk::time_point> t0;
  for (const auto& f : fifos) {
    const auto t = release(f);
    if (!t0) t0 = t;
  }
  return *t0;
}

void finish_many(ManyRun& r, const std::vector<ClientView>& views, Clk::time_point t0, std::uint64_t expected) {
  for (const auto& v : views) {
    r.seconds = std::max(r.seconds, Seconds(v.done - t0).count());
    r.chunks += v.chunks;
    if (!v.sound) r.sound = false;
    r.note += view_note(v);
  }
  r.note += lost_note(views, expected);
}

// n bare readers, one thread each, in this process.
ManyRun raw_many(Work& w, std::uint64_t mib, int n) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  struct One {
    std::optional<platform::PtyReader> reader;
    platform::Child child;
    double cpu = 0;
  };
  std::vector<One> ones(static_cast<std::size_t>(n));
  std::vector<fs::path> fifos;
  for (auto& one : ones) {
    fifos.push_back(w.fifo());
    auto pty = platform::open_pty({kRows, kCols, 0, 0});
    if (!pty) die("open_pty");
    auto reader = pty->master.clone_reader();
    if (!reader) die("clone_reader");
    platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg(cat_child(fifos.back(), file, w.fresh("done")));
    one.child = spawn_on(pty->slave, cmd, "spawn");
    one.reader.emplace(std::move(*reader));
  }
  std::vector<ClientView> views(ones.size());
  std::vector<benchcleanup::Thread> threads;
  for (std::size_t i = 0; i < ones.size(); ++i) {
    threads.emplace_back([&, i] {
      const double cpu0 = thread_cpu_fine();
      read_pty(*ones[i].reader, exp, true, views[i]);
      ones[i].cpu = thread_cpu_fine() - cpu0;
    });
  }
  const auto ticks0 = cpu_ticks();
  const auto t0 = release_all(fifos);
  for (auto& t : threads) t.join();
  ManyRun r;
  busy_between(r, ticks0, cpu_ticks());
  finish_many(r, views, t0, exp.bytes);
  for (auto& one : ones) {
    r.server_cpu += one.cpu;
    (void)one.child.killer().terminate();
    wait_child(one.child);
  }
  return r;
}

// n sessions of one broker, each with its spawning client as controller.
ManyRun qel_many(Work& w, const BrokerProc& b, std::uint64_t mib, int n) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  std::vector<std::unique_ptr<QelClient>> cs;
  std::vector<std::uint64_t> sids;
  std::vector<fs::path> fifos;
  for (int i = 0; i < n; ++i) {
    fifos.push_back(w.fifo());
    cs.push_back(std::make_unique<QelClient>());
    sids.push_back(spawn_session(*cs.back(), cat_child(fifos.back(), file, w.fresh("done"))));
  }
  std::vector<ClientView> views(cs.size());
  std::vector<double> client_cpu(cs.size());
  std::vector<benchcleanup::Thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    threads.emplace_back([&, i] {
      const double c0 = thread_cpu_fine();
      read_qel(*cs[i], exp, true, views[i]);
      client_cpu[i] = thread_cpu_fine() - c0;
    });
  }
  const double cpu0 = proc_cpu(b.pid);
  const auto ticks0 = cpu_ticks();
  const auto t0 = release_all(fifos);
  for (auto& t : threads) t.join();
  ManyRun r;
  busy_between(r, ticks0, cpu_ticks());
  r.server_cpu = proc_cpu(b.pid) - cpu0;
  for (double c : client_cpu) r.client_cpu += c;
  finish_many(r, views, t0, exp.bytes);
  for (auto sid : sids) kill_session(sid);
  return r;
}

// n dtach masters, each read from its socket by a thread of this process
// (as the broker's sessions are), not through `dtach -a` and a terminal.
ManyRun dtach_many(Work& w, std::uint64_t mib, int n) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  std::vector<fs::path> fifos, dones;
  std::vector<Proc> masters;
  std::vector<int> socks;
  for (int i = 0; i < n; ++i) {
    fifos.push_back(w.fifo());
    dones.push_back(w.fresh("done"));
    auto sock = w.fresh("dtach.sock");
    masters.push_back(spawn_proc(
        dtach_master(sock, after_dtach_attach(cat_child(fifos.back(), file, dones.back()))), false, false));
    if (!wait_file(sock, 10)) die("dtach did not come up");
    socks.push_back(dtach_socket_attach(sock));
  }
  std::vector<ClientView> views(socks.size());
  std::vector<double> client_cpu(socks.size());
  std::vector<benchcleanup::Thread> threads;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    threads.emplace_back([&, i] {
      const double c0 = thread_cpu_fine();
      read_socket(socks[i], exp, true, views[i]);
      client_cpu[i] = thread_cpu_fine() - c0;
    });
  }
  auto cpu = [&] {
    double sum = 0;
    for (const auto& m : masters) sum += proc_cpu(m.pid);
    return sum;
  };
  const double cpu0 = cpu();
  const auto ticks0 = cpu_ticks();
  const auto t0 = release_all(fifos);
  // A reader that lost bytes never completes: end them once every child is done.
  for (const auto& d : dones) wait_file(d, 120);
  std::atomic<bool> joined{false};
  benchcleanup::Thread watchdog([&] {
    for (int i = 0; i < 300 && !joined.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (joined.load()) return;
    for (int fd : socks) ::shutdown(fd, SHUT_RDWR);
  });
  for (auto& t : threads) t.join();
  joined = true;
  const auto ticks1 = cpu_ticks();
  watchdog.join();
  ManyRun r;
  busy_between(r, ticks0, ticks1);
  r.server_cpu = cpu() - cpu0;
  for (double c : client_cpu) r.client_cpu += c;
  finish_many(r, views, t0, exp.bytes);
  for (int fd : socks) ::close(fd);
  for (auto& m : masters) {
    ::kill(m.pid, SIGTERM);
    wait_proc(m.pid);
  }
  return r;
}

}  // namespace

void run_many(const Round& rd) {
  const Options& o = rd.o;
  Work& w = rd.w;
  Table& t = rd.t;
  const auto& exp = w.expected(o.many_mib);
  const bool pinned = usable_cpus() < ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int n : o.many_sessions) {
    for (auto& p : rd.order) {
      ManyRun r;
      if (p == "raw") r = raw_many(w, o.many_mib, n);
      else if (p == "qel") r = qel_many(w, rd.b, o.many_mib, n);
      else if (p == "dtach") r = dtach_many(w, o.many_mib, n);
      else continue;
      const double gb = double(exp.bytes) * n / 1e9;
      const std::string tag = fmt::format("N{} sessions", n);
      t.add(tag + " aggregate", "MB/s", p, gb * 1e3 / r.seconds);
      t.add(tag + " server CPU", "s/GB", p, r.server_cpu / gb);
      if (p != "raw") t.add(tag + " client CPU", "s/GB", p, r.client_cpu / gb);
      // Everything else the machine ran meanwhile: the children writing
      // into their terminals, the kernel's work moving it to the readers,
      // and whatever else runs here. The part on CPUs the benchmark may
      // not use is also given alone: work the peers did not pay for with
      // their own CPUs.
      const double all = r.busy_cpu + r.elsewhere_cpu;
      t.add(tag + " rest CPU", "s/GB", p, std::max(0.0, all - r.server_cpu - r.client_cpu) / gb);
      if (pinned) t.add(tag + " of it elsewhere", "s/GB", p, r.elsewhere_cpu / gb);
      t.add(tag + " CPUs busy", "%", p, r.busy * 100);
      if (p == "qel" && r.chunks > 0) {
        t.add(tag + " broker CPU/chunk", "us", p, r.server_cpu / double(r.chunks) * 1e6);
        // The terminal hands over larger pieces the busier the machine: CPU
        // per chunk compares between N only beside the chunk's size.
        t.add(tag + " mean chunk", "B", p, gb * 1e9 / double(r.chunks));
      }
      if (!r.sound) t.unsound(tag, p, r.note);
    }
  }
}

}  // namespace brokerbench
