// The broker's output and input paths side by side with the tools a user
// would pick instead: a bare pseudo-terminal reader of the same child (the
// limit), dtach and tmux in control mode. Every peer runs the same child,
// `cat` of a prepared file of base64 text (76-character lines), which writes
// in blocks; the child waits on a fifo so that every peer is attached before
// the first byte. Peers are interleaved within each repetition; the table
// gives min / median / max over the repetitions and ratios of medians.
//
//   broker_bench                 everything, 5 repetitions
//   broker_bench --quick         T1 64 MiB, T2, T3, F1 1/8, L1 500 trips, R1, memory; 3 repetitions
//   broker_bench --only t1,l1 --peers qel,raw --reps 7 --mib 64
// (every option: kUsage below, which --help prints). A peer whose program
// is missing (dtach, tmux) is skipped. Exit status 1 only on the broker's
// own faults: a run of the broker loses, doubles, reorders or alters a
// byte, or the broker answers with an error or a bad frame. A compared
// tool's loss is a "lost" line under the table and leaves the status alone.
// Exit status 2: bad options, or the harness could not run.
//
// Scenarios:
//   t1     one client; sha256 of the bytes against the expected stream, and
//          for the broker the seq numbers; also the server's CPU per GB (T2)
//   t3     ingest with no client (time until the child has written all)
//   f1     1, 8, 32 viewers of one child writing 16 MiB
//   l1     keystroke echo round trips through `stty -echo; cat`
//   flood  broker echo while a neighbour session floods its client
//   r1     replay of a full ring to a successor controller
//   mem    server RSS for 1 and 100 idle sessions and a full ring
//   stall  a viewer that never reads next to a reading controller
//   many   N sessions at once (--sessions 1,10,100), each `cat` of the F1
//          file (or of --many-mib N) to its own client, all released
//          together; aggregate MB/s, the CPU per GB of the servers, their
//          clients and the rest (the children and the kernel's work for
//          them) and, for the broker, its CPU per chunk
// --ring-cap N runs the broker with output rings of N chunks rather than
// 4096, to tell what keeping the history costs.
//
// Profiling: perf record -g -p <broker pid> (printed at start), or
// valgrind --tool=callgrind --trace-children=yes on the --serve process.

#include "harness.h"

#include "bench_args.h"
#include "cleanup.h"

namespace brokerbench {
namespace {

constexpr std::string_view kProg = "broker_bench";
// Every scenario and peer there is, in the order they are listed.
constexpr std::array<std::string_view, 9> kScenarios{"t1", "t3", "f1", "l1", "flood", "r1", "mem", "stall", "many"};
constexpr std::array<std::string_view, 4> kPeers{"raw", "qel", "dtach", "tmux"};

constexpr std::string_view kUsage =
    "usage: broker_bench [--quick] [--reps N] [--mib N] [--only t1,t3,f1,l1,flood,r1,mem,stall,many]\n"
    "                    [--peers raw,qel,dtach,tmux] [--trips N] [--sessions 1,10,100]\n"
    "                    [--many-mib N] [--ring-cap N]\n";

[[noreturn]] void refuse(std::string_view why) { benchargs::refuse(kProg, why); }

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A comma-separated list of names, each one of `known`.
template <std::size_t N>
std::set<std::string> name_set(std::string_view option, std::string_view s,
                               const std::array<std::string_view, N>& known) {
  std::set<std::string> out;
  for (auto name : split(s)) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string list;
      for (auto k : known) list += fmt::format("{}{}", list.empty() ? "" : ", ", k);
      refuse(fmt::format("{} names \"{}\", not one of {}", option, name, list));
    }
    out.emplace(name);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string_view {
      if (i + 1 >= argc) refuse(fmt::format("missing value for {}", a));
      return argv[++i];
    };
    auto whole = [&](long long lo, long long hi) { return benchargs::whole(kProg, a, next(), lo, hi); };
    if (a == "--quick") {
      o.reps = 3;
      o.t1_mib = {64};
      o.f1_viewers = {1, 8};
      o.l1_trips = 500;
      o.only = {"t1", "t3", "f1", "l1", "r1", "mem"};
    } else if (a == "--reps") {
      o.reps = int(whole(1, 1000));
    } else if (a == "--mib") {
      o.t1_mib = {std::uint64_t(whole(1, 16384))};
    } else if (a == "--ring-cap") {
      o.ring_cap = std::size_t(whole(1, 1 << 20));
    } else if (a == "--many-mib") {
      o.many_mib = std::uint64_t(whole(1, 16384));
    } else if (a == "--trips") {
      o.l1_trips = int(whole(10, 10'000'000));
    } else if (a == "--sessions") {
      o.many_sessions.clear();
      for (auto n : split(next())) o.many_sessions.push_back(int(benchargs::whole(kProg, "--sessions", n, 1, 4096)));
      std::sort(o.many_sessions.begin(), o.many_sessions.end());
      o.many_sessions.erase(std::unique(o.many_sessions.begin(), o.many_sessions.end()), o.many_sessions.end());
    } else if (a == "--only") {
      o.only = name_set(a, next(), kScenarios);
    } else if (a == "--peers") {
      o.peers = name_set(a, next(), kPeers);
    } else {
      refuse(fmt::format("unknown option \"{}\"", a));
    }
  }
  return o;
}

// Whether a scenario has a peer to run with: some need the broker, the idle
// memory figures a server (the bare reader has none).
bool runs_with(std::string_view scenario, const std::set<std::string>& peers) {
  if (scenario == "flood" || scenario == "r1" || scenario == "stall") return peers.contains("qel");
  if (scenario == "mem") return peers.contains("qel") || peers.contains("dtach") || peers.contains("tmux");
  return !peers.empty();
}

// A private socket folder and data folder for this run (tmux's sockets too),
// and the workload's folder, removed at the end.
benchcleanup::TempDir temp_home() {
  auto dir = benchcleanup::private_home("qel-bench-");
  if (!dir) die(dir.error());
  ::setenv("TMUX_TMPDIR", (dir->path() / "run").c_str(), 1);
  std::error_code ec;
  if (!fs::create_directory(dir->path() / "work", ec)) die("create the work folder: " + ec.message());
  return std::move(*dir);
}

}  // namespace
}  // namespace brokerbench

namespace brokerbench {
namespace {

// The whole run; its exit status.
int run(int argc, char** argv) {
  benchargs::help_if_asked(argc, argv, kUsage);
  Options o = parse_options(argc, argv);
  if (sodium_init() < 0) die("sodium_init");
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> missing;
  for (const char* tool : {"dtach", "tmux"}) {
    if (o.peers.contains(tool) && !on_path(tool)) {
      std::printf("%s not found: skipped\n", tool);
      o.peers.erase(tool);
      missing.push_back(tool);
    }
  }
  // Nothing has been created yet: a run that would do nothing is refused here.
  if (o.peers.empty()) {
    refuse(fmt::format("--peers {}: not installed here, so no peer is left to run",
                       fmt::join(missing, ",")));
  }
  if (std::none_of(kScenarios.begin(), kScenarios.end(),
                   [&](std::string_view s) { return o.wants(std::string(s)) && runs_with(s, o.peers); })) {
    refuse(fmt::format("--only {} runs with none of the peers left ({}): flood, r1 and stall need qel; mem "
                       "needs qel, dtach or tmux",
                       fmt::join(o.only, ","), fmt::join(o.peers, ",")));
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const benchcleanup::TempDir home = temp_home();
  Work w(home.path() / "work");
  std::vector<std::string> peers;
  for (const char* p : {"raw", "qel", "dtach", "tmux"}) {
    if (o.peers.contains(p)) peers.push_back(p);
  }
  const bool qel = o.peers.contains("qel");
  BrokerProc b;
  if (qel) {
    b = start_broker(self, fmt::format("qel-bench-{}.sock", ::getpid()), o.ring_cap);
    std::printf("broker pid %d\n", b.pid);
  }
  std::printf("machine: %d cpus to run on (%ld online); %d repetitions; peers:", usable_cpus(),
              ::sysconf(_SC_NPROCESSORS_ONLN), o.reps);
  for (auto& p : peers) std::printf(" %s", p.c_str());
  std::printf("\n");
  // Prepare the files before anything is timed.
  for (auto mib : o.t1_mib) w.expected(mib);
  w.expected(o.f1_mib);
  w.expected(o.many_mib);
  w.expected(16);
  w.expected(32);

  Table t;
  for (int rep = 0; rep < o.reps; ++rep) {
    std::printf("-- repetition %d of %d\n", rep + 1, o.reps);
    std::fflush(stdout);
    // Peers in a different order every repetition.
    std::vector<std::string> order = peers;
    std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
    if (qel) QelClient::name() = b.name;
    const Round rd{o, w, b, self, order, t};
    run_throughput(rd);
    if (o.wants("f1")) run_fanout(rd);
    if (o.wants("l1")) run_latency(rd);
    if (qel && o.wants("flood")) run_flood(rd);
    if (qel && o.wants("r1")) run_replay(rd);
    // The ring's figures vary with the pty's chunk sizes: every repetition.
    if (qel && o.wants("mem")) run_ring_memory(rd);
    if (o.wants("many")) run_many(rd);
    if (qel && o.wants("stall")) run_stall(rd);
  }
  // Idle sessions once: their figures do not vary between repetitions.
  if (o.wants("mem")) run_idle_memory(o, w, self, t);
  if (qel) stop_broker(b);
  t.print(peers);
  std::printf("(tmux and dtach idle figures are whole server RSS; the broker's are growth over its empty RSS)\n");
  if (!t.faults.empty()) {
    std::printf("FAULTS:\n");
    for (auto& f : t.faults) std::printf("  %s\n", f.c_str());
  }
  return t.faults.empty() ? 0 : 1;
}

}  // namespace
}  // namespace brokerbench

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--serve")
    brokerbench::serve_main(argv[2], argv[3], argv[4]);
  benchcleanup::start();
  benchcleanup::run([&] { return brokerbench::run(argc, argv); });
}
