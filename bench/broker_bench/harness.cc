// The shared harness: processes, workload, the broker's client side.

#include "harness.h"

#include <sched.h>
#include <sys/prctl.h>

#include "cleanup.h"

// Passed to every spawn so that spawned programs inherit this process's environment.
extern char** environ;

namespace brokerbench {

// Both from any thread, through the benchmark's one way out.
[[noreturn]] void die(const std::string& what) { benchcleanup::fail(what, 2); }

// Exits with status 1, where die exits with 2, so the exit status tells a broker fault apart from
// a harness failure.
[[noreturn]] void broker_fault(const std::string& what) { benchcleanup::fail("FAULT: " + what, 1); }

double since(Clk::time_point t0) { return Seconds(Clk::now() - t0).count(); }

// Searches each PATH entry for an executable prog, and uses "/usr/bin:/bin" when PATH is unset.
// Empty entries are skipped rather than taken as the current directory; e.g. "/a::/b" checks only
// /a/prog and /b/prog.
bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/bin:/bin";
  while (!p.empty()) {
    const auto colon = p.find(':');
    const std::string dir(p.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    // On the last entry find gives npos, substr took the whole rest, and there is nothing left to
    // strip.
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return false;
}

namespace {

// Spawned programs take the stop signals as any program does: they are
// blocked in this one, where a thread of its own waits for them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The empty mask takes effect only with this flag. Without it, the child would inherit this
    // process's blocked stop signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

// The pipes are O_CLOEXEC, so only the ends dup2'd onto 0 and 1 survive in the child. The parent
// closes those ends once the spawn has happened.
Proc spawn_proc(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
  int pin[2] = {-1, -1}, pout[2] = {-1, -1};
  if (pipe_in && ::pipe2(pin, O_CLOEXEC) != 0) die("pipe");
  if (pipe_out && ::pipe2(pout, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out) posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  Proc p;
  const SpawnAttr attr;
  // The spawn runs inside spawn_watched, which yields the lambda's pid or -1.
  p.pid = benchcleanup::spawn_watched([&] {
    pid_t pid = -1;
    return posix_spawnp(&pid, args[0], &fa, &attr.attr, args.data(), environ) == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  if (p.pid < 0) die("spawn " + argv[0]);
  // Closing the child's ends here lets a read of p.out see end of file once the child exits. It
  // also lets the child see end of input when p.in is closed.
  if (pipe_in) {
    ::close(pin[0]);
    p.in = pin[1];
  }
  if (pipe_out) {
    ::close(pout[1]);
    p.out = pout[0];
  }
  return p;
}

// Spawn errors are caught inside the lambda and carried out through `why`, so the die message can
// name the cause.
platform::Child spawn_on(platform::PtySlave& slave, const platform::Command& cmd,
                         const std::string& what) {
  platform::Child child;
  std::string why;
  const pid_t pid = benchcleanup::spawn_watched([&] {
    auto c = slave.spawn(cmd);
    if (!c) {
      why = c.error().text;
      return pid_t(-1);
    }
    child = std::move(*c);
    return pid_t(child.id());
  });
  if (pid < 0) die(fmt::format("{}: {}", what, why));
  return child;
}

void wait_child(platform::Child& child) {
  const auto pid = pid_t(child.id());
  (void)child.wait();
  // After the wait, the benchmark's way out no longer ends this pid.
  benchcleanup::forget(pid);
}

// Returns the raw wait status. The waitpid result is not checked, so a failed wait yields 0.
int wait_proc(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  benchcleanup::forget(pid);
  return st;
}

std::string run_capture(const std::vector<std::string>& argv) {
  Proc p = spawn_proc(argv, false, true);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p.out, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(p.out);
  wait_proc(p.pid);
  return out;
}

// Splits after the last ')', because the command name in field 2 may hold spaces or parentheses.
// The rest starts at field 3, so v[11] and v[12] are fields 14 and 15, utime and stime in clock
// ticks; e.g. 250 + 50 ticks at 100 Hz give 3 s. Returns 0 if the file cannot be read or has too
// few fields.
double proc_cpu(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; rest >> w;) v.push_back(w);
  if (v.size() < 13) return 0;
  const double hz = double(sysconf(_SC_CLK_TCK));
  return double(std::stoull(v[11]) + std::stoull(v[12])) / hz;
}

std::uint64_t proc_rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    // In a line like "VmRSS:    1234 kB", stoull skips the spaces and stops at " kB". The result
    // is 0 when no such line exists.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Microsecond resolution from getrusage: user plus system time of the calling thread.
double thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_fine() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int usable_cpus() {
  cpu_set_t set;
  // If reading the affinity mask fails, falls back to the count of online CPUs.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(::sysconf(_SC_NPROCESSORS_ONLN));
}

// A negative ms waits without limit. Hangup or error also count as ready, while timeout and poll
// failure give false.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

ssize_t read_socket_some(int fd, void* buf, std::size_t n, int timeout_ms) {
  if (timeout_ms >= 0 && !wait_readable(fd, timeout_ms)) return -1;
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    // Only EINTR is retried; any other error is returned to the caller.
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A write error or a zero-byte write ends the loop with the rest unwritten.
    if (n <= 0) return;
    s.remove_prefix(std::size_t(n));
  }
}

Clk::time_point release(const fs::path& fifo) {
  // Blocks until the child opens the fifo for reading.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) die("open fifo");
  // t0 is taken after the open, so time spent waiting for the child to reach its read is not
  // counted.
  const auto t0 = Clk::now();
  write_all(fd, "\n");
  ::close(fd);
  return t0;
}

std::string cat_child(const fs::path& fifo, const fs::path& file, const fs::path& done) {
  return fmt::format("read _ < {}; cat {}; : > {}; exec sleep 600", fifo.string(), file.string(), done.string());
}

std::uint64_t spawn_session(QelClient& c, const std::string& script) {
  SpawnReq req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  req.rows = kRows;
  req.cols = kCols;
  c.send(req);
  QelClient::Event ev;
  // Events before "spawned" are skipped. An "error" reply, or the stream ending first, is a broker
  // fault.
  while (c.next(ev)) {
    if (ev.kind == "spawned") return ev.env.payload.at("session_id").get<std::uint64_t>();
    if (ev.kind == "error") broker_fault("spawn: " + ev.env.payload.dump());
  }
  broker_fault("no spawned reply");
}

void subscribe(QelClient& c, std::uint64_t sid, AttachIntent intent, std::uint64_t from) {
  SubscribeReq req;
  req.session_id = sid;
  req.from_seq = from;
  req.intent = intent;
  c.send(req);
}

void kill_session(std::uint64_t sid) {
  // A fresh connection is used for each kill; no reply is awaited.
  QelClient c;
  c.send(KillReq{sid});
}

BrokerProc start_broker(const std::string& self, const std::string& name, std::size_t ring_cap) {
  int ready[2];
  // The broker writes one byte to fd 3 once bound.
  if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The write end is dup2'd onto descriptor 3, which is where serve_main writes its ready byte.
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  // The pid is passed so serve_main can check that its parent is still this process.
  std::vector<std::string> argv{self, "--serve", name, std::to_string(::getpid()), std::to_string(ring_cap)};
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  BrokerProc b{-1, name};
  const SpawnAttr attr;
  b.pid = benchcleanup::spawn_watched([&] {
    pid_t pid = -1;
    return posix_spawn(&pid, self.c_str(), &fa, &attr.attr, args.data(), environ) == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  if (b.pid < 0) die("spawn broker");
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) broker_fault("the broker did not come up");
  ::close(ready[0]);
  return b;
}

void stop_broker(BrokerProc& b) {
  if (b.pid > 0) benchcleanup::end(b.pid);
  b.pid = -1;
}

[[noreturn]] void serve_main(const std::string& name, const std::string& parent, const std::string& ring_cap) {
  // Ends with the thread that started it (the benchmark's main thread), and
  // at once if that has already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Covers the case where the parent died before prctl: the death signal would never come, so the
  // check against the expected parent exits at once.
  if (std::to_string(::getppid()) != parent) _exit(1);
  auto broker = qel::Broker::bind_with_options(name, qel::broker::effects_log_path(), nullptr,
                                               std::stoull(ring_cap));
  if (!broker) {
    std::fprintf(stderr, "bind: %s\n", broker.error().text.c_str());
    _exit(1);
  }
  // Written only after the bind succeeded, so start_broker returns only once the name can be
  // connected to.
  const char ok = 1;
  (void)!::write(3, &ok, 1);
  ::close(3);
  (void)qel::Broker::serve(*broker);
  _exit(1);
}

bool wait_file(const fs::path& p, double limit_s) {
  const auto t0 = Clk::now();
  // Polls every 500 microseconds; gives false once limit_s has passed without the file.
  while (!fs::exists(p)) {
    if (since(t0) > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

Drained drain_until(QelClient& c, std::uint64_t bytes, std::size_t keep) {
  Drained d;
  std::vector<std::uint64_t> sizes;
  std::uint64_t got = 0;
  QelClient::Event ev;
  // Non-output events are ignored. A 20 s silence, or the end of the stream, stops the loop early,
  // and got may exceed bytes by part of the last chunk.
  while (got < bytes && c.next(ev, 20000)) {
    if (ev.kind != "output") continue;
    got += ev.data.size();
    d.last_seq = ev.seq;
    sizes.push_back(ev.data.size());
    ++d.chunks;
  }
  // Sums the sizes of the last keep chunks; e.g. sizes {4, 5, 6} with keep 2 give 11, and with
  // keep 5 give 15.
  for (std::size_t i = sizes.size() > keep ? sizes.size() - keep : 0; i < sizes.size(); ++i) d.held += sizes[i];
  return d;
}

}  // namespace brokerbench
