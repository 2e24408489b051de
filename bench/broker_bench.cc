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
// A peer whose program is missing (dtach, tmux) is skipped. Exit status 1
// only on the broker's own faults: a run of the broker loses, doubles,
// reorders or alters a byte, or the broker answers with an error or a bad
// frame. A compared tool's loss is a "lost" line under the table and leaves
// the status alone. Exit status 2: bad options, or the harness could not run.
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
//          file to its own client, all released together; aggregate MB/s,
//          the servers' CPU per GB and, for the broker, its CPU per chunk
//
// Profiling: perf record -g -p <broker pid> (printed at start), or
// valgrind --tool=callgrind --trace-children=yes on the --serve process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/records.h"
#include "daemon/transport.h"
#include "platform/pty.h"
#include "platform/spawn.h"

// Passed to every posix_spawn call, so each child inherits this process's environment, including
// the QEL_HOME and XDG_RUNTIME_DIR that TempHome sets before any broker or peer is started.
extern char** environ;

namespace {

using namespace qel;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Every pseudo-terminal and broker session is 24 rows by 80 columns; tmux_start passes the same
// "-x 80 -y 24" as literals, so that every peer's child sees the same window.
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
constexpr std::uint64_t kMiB = 1ull << 20;

// Harness failures end the run with status 2. This keeps them apart from broker_fault's status 1,
// which only the broker's own misbehaviour may produce.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "broker_bench: %s\n", what.c_str());
  std::exit(2);
}

// The broker misbehaved where the run cannot go on.
[[noreturn]] void broker_fault(const std::string& what) {
  std::fprintf(stderr, "broker_bench: FAULT: %s\n", what.c_str());
  std::exit(1);
}

// Seconds elapsed since t0 on the steady clock, as a double.
double since(Clk::time_point t0) { return Seconds(Clk::now() - t0).count(); }

// ---- options ----

struct Options {
  // Repetitions of every timed scenario. Each repetition runs every wanted peer once, in a rotated
  // order.
  int reps = 5;
  // Each size gives its own T1 and T2 rows. The front size is also the one used by T3 ingest and
  // by the stall scenario.
  std::vector<std::uint64_t> t1_mib{64, 256};
  std::uint64_t f1_mib = 16;
  // Total clients per F1 run. For the broker that is the spawning controller plus n - 1 viewers.
  std::vector<int> f1_viewers{1, 8, 32};
  // Session counts for the "many" scenario, kept sorted ascending after --sessions.
  std::vector<int> many_sessions{1, 10, 100};
  // The flood scenario runs half of these trips.
  int l1_trips = 2000;
  std::set<std::string> only;   // empty: every scenario
  // A set, so the order given on the command line has no effect; main lays the columns out in the
  // fixed order raw, qel, dtach, tmux.
  std::set<std::string> peers{"raw", "qel", "dtach", "tmux"};
  // With no --only (and no --quick), every scenario is wanted.
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

// Splits on commas into a sorted set without duplicates. "t1,l1,t1" gives {"l1","t1"}. An empty
// piece in the middle is kept as "", so "a,,b" gives {"","a","b"}. A trailing comma adds nothing,
// because the loop ends once s is empty.
std::set<std::string> split_set(std::string_view s) {
  std::set<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    out.emplace(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Printed for an unknown option or a missing value; exits 2 like other bad options.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: broker_bench [--quick] [--reps N] [--mib N] [--only t1,t3,f1,l1,flood,r1,mem,stall,many]\n"
               "                    [--peers raw,qel,dtach,tmux] [--trips N] [--sessions 1,10,100]\n");
  std::exit(2);
}

// Options act in command-line order, so a later option overrides an earlier one: "--quick --reps
// 7" runs 7 repetitions, while "--reps 7 --quick" runs 3.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the value after an option; an option given last, with no value, ends in usage().
    auto next = [&]() -> std::string_view {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--quick") {
      o.reps = 3;
      o.t1_mib = {64};
      o.f1_viewers = {1, 8};
      o.l1_trips = 500;
      // --quick also narrows the scenarios; a later --only replaces this set.
      o.only = {"t1", "t3", "f1", "l1", "r1", "mem"};
    } else if (a == "--reps") {
      // atoi returns 0 for text that is not a number, so "--reps x" is clamped to 1 rather than
      // refused.
      o.reps = std::max(1, std::atoi(std::string(next()).c_str()));
    } else if (a == "--mib") {
      o.t1_mib = {std::uint64_t(std::max(1, std::atoi(std::string(next()).c_str())))};
    } else if (a == "--trips") {
      // At least 10 trips, so that the p99 index in Latencies::pct falls on a real sample short of
      // the slowest one.
      o.l1_trips = std::max(10, std::atoi(std::string(next()).c_str()));
    } else if (a == "--sessions") {
      // The set sorts as strings ("10" before "2"), so the numbers are sorted again. Pieces equal
      // as strings are merged, but "1,01" still yields two sessions counts of 1.
      o.many_sessions.clear();
      for (const auto& n : split_set(next())) o.many_sessions.push_back(std::max(1, std::atoi(n.c_str())));
      std::sort(o.many_sessions.begin(), o.many_sessions.end());
    } else if (a == "--only") {
      o.only = split_set(next());
    } else if (a == "--peers") {
      o.peers = split_set(next());
    } else {
      usage();
    }
  }
  return o;
}

// ---- small process helpers ----

bool on_path(const std::string& prog) {
  // With PATH unset, the search falls back to /usr/bin and /bin.
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "/usr/bin:/bin";
  while (!p.empty()) {
    const auto colon = p.find(':');
    const std::string dir(p.substr(0, colon));
    // Empty PATH entries are skipped rather than read as the current directory. A hit needs
    // execute permission, checked with access(X_OK).
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return false;
}

// A spawned program and this process's ends of its pipes; -1 marks a pipe that was not asked for.
struct Proc {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end), or -1
  int out = -1;  // its standard output (read end), or -1
};

// Starts argv with optional pipes for stdin/stdout; stderr goes to /dev/null.
Proc spawn_proc(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
  // Both pipes are close-on-exec, so only the dup2'd copies on fds 0 and 1 survive in the child;
  // dup2 clears that flag on its target.
  int pin[2] = {-1, -1}, pout[2] = {-1, -1};
  if (pipe_in && ::pipe2(pin, O_CLOEXEC) != 0) die("pipe");
  if (pipe_out && ::pipe2(pout, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_out) posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // stderr always goes to /dev/null, so the tools' messages never mix into the benchmark's table.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp takes char* const*; the strings are not modified, and argv outlives the call.
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  Proc p;
  // posix_spawnp searches PATH for argv[0], matching what on_path checked.
  if (posix_spawnp(&p.pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends. Once the child exits, a read of p.out then sees end of
  // file instead of waiting on this process's own copy of the write end.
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

// Reaps pid and returns the raw wait status; every caller here ignores it.
int wait_proc(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// Reads the child's stdout to end of file, then reaps it. Used for one-line tmux queries.
std::string run_capture(const std::vector<std::string>& argv) {
  Proc p = spawn_proc(argv, false, true);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p.out, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(p.out);
  wait_proc(p.pid);
  return out;
}

// user + sys CPU seconds of a process's own threads (fields 14, 15 of stat).
double proc_cpu(pid_t pid) {
  // Returns 0 when the process is gone or the file cannot be read, so a late measurement gives a
  // zero delta rather than an error.
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The command name in field 2 sits in parentheses and may hold spaces, so parsing starts after
  // the last ')'.
  auto close = line.rfind(')');
  // The +2 skips ") ". The first token is then field 3 (state), so v[11] is field 14 (utime) and
  // v[12] is field 15 (stime), both in clock ticks.
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; rest >> w;) v.push_back(w);
  if (v.size() < 13) return 0;
  // Ticks per second, e.g. 100: 250 ticks of utime+stime read as 2.5 s.
  const double hz = double(sysconf(_SC_CLK_TCK));
  return double(std::stoull(v[11]) + std::stoull(v[12])) / hz;
}

// Resident set in KiB.
std::uint64_t proc_rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    // The value after "VmRSS:" is in kB; stoull skips the leading blanks and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// CPU time of the calling thread only, at microsecond resolution. raw_stream uses it because there
// the reading thread is the whole "server".
double thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This thread's CPU in seconds, to the nanosecond.
double thread_cpu_fine() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// True when fd is readable or hung up (poll reports POLLHUP even without asking), so the following
// read returns 0 at end. A negative ms waits forever.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Retries on EINTR and after short writes. On any other error, or a zero-length write, it returns
// quietly and the caller is not told.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(std::size_t(n));
  }
}

// ---- workload files and the expected stream ----

// A cheap 64-bit mix for where many streams are checked at once.
struct Mix {
  // A 64-bit running hash: XOR each byte in, then multiply, wrapping at 2^64. The order of bytes
  // matters, so a reordering changes the value.
  std::uint64_t v = 0xcbf29ce484222325ull;
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) v = (v ^ p[i]) * 0x100000001b3ull;
  }
};

// Owns the work folder. It writes each payload size once and caches, per size, the expected totals
// and the full delivered stream. References returned stay valid, since std::map never moves its
// nodes.
class Work {
 public:
  explicit Work(fs::path dir) : dir_(std::move(dir)) {}

  // A file of base64 text of `mib` MiB (76-character lines).
  fs::path payload(std::uint64_t mib) {
    // Files are keyed by size and reused when already present. The work folder is fresh for each
    // run, so within a run every size is generated once.
    fs::path p = dir_ / fmt::format("payload-{}.txt", mib);
    if (fs::exists(p)) return p;
    // Base64 of 57 bytes is exactly 76 characters with no padding, so each 57-byte slice becomes
    // one full line. One block is 4096 lines, i.e. 4096 * 77 = 315392 bytes with newlines.
    std::string raw(57 * 4096, '\0');
    std::ofstream f(p, std::ios::binary);
    std::uint64_t written = 0;
    std::uint64_t counter = 0;
    while (written < mib * kMiB) {
      // The seed is the block counter, so the contents are repeatable and every file starts with
      // the same blocks whatever its size.
      randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                                    seed_for(counter++));
      std::string text;
      for (std::size_t off = 0; off < raw.size(); off += 57) {
        text += b64::encode(std::string_view(raw).substr(off, 57));
        text += '\n';
      }
      // The last block is cut to reach exactly mib MiB. The file may therefore end in the middle
      // of a line, with no final newline.
      const std::uint64_t take = std::min<std::uint64_t>(text.size(), mib * kMiB - written);
      f.write(text.data(), std::streamsize(take));
      written += take;
    }
    return p;
  }

  // What the terminal delivers for a payload: each "\n" as "\r\n".
  struct Expected {
    std::uint64_t bytes = 0;
    std::array<unsigned char, 32> sha{};
    std::uint64_t mix = 0;  // the cheap check's value
  };
  // Computed once per size. Example: 64 MiB is 67108864 bytes holding 871543 newlines (212 full
  // blocks of 4096 lines plus 3191 lines), so bytes = 67108864 + 871543 = 67980407.
  const Expected& expected(std::uint64_t mib) {
    if (auto it = expected_.find(mib); it != expected_.end()) return it->second;
    std::ifstream f(payload(mib), std::ios::binary);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    Expected e;
    Mix mix;
    // Reads the file in 1 MiB pieces. A newline never needs the next piece, because each '\r' is
    // inserted just before the '\n' itself.
    std::vector<char> buf(1 << 20);
    std::string out;
    while (f) {
      f.read(buf.data(), std::streamsize(buf.size()));
      out.clear();
      for (std::streamsize i = 0; i < f.gcount(); ++i) {
        if (buf[std::size_t(i)] == '\n') out += '\r';
        out += buf[std::size_t(i)];
      }
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(out.data()), out.size());
      mix.add(out.data(), out.size());
      e.bytes += out.size();
    }
    crypto_hash_sha256_final(&st, e.sha.data());
    e.mix = mix.v;
    return expected_.emplace(mib, e).first->second;
  }

  // The whole stream the terminal delivers for a payload (kept in memory:
  // the replay compares every byte with its tail).
  const std::string& delivered(std::uint64_t mib) {
    if (auto it = delivered_.find(mib); it != delivered_.end()) return it->second;
    std::ifstream f(payload(mib), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string out;
    // Reserves about one extra '\r' per 76 characters, close to the real count of one per 77-byte
    // line.
    out.reserve(text.size() + text.size() / 76 + 1);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return delivered_.emplace(mib, std::move(out)).first->second;
  }

  // A fifo the child blocks on until the run starts.
  fs::path fifo() {
    // The counter is shared with fresh(), so no two paths in the folder collide.
    fs::path p = dir_ / fmt::format("go-{}", fifo_n_++);
    // Owner-only fifo; a failure here is a harness failure (status 2).
    if (::mkfifo(p.c_str(), 0600) != 0) die("mkfifo");
    return p;
  }
  // Only a name. Nothing is created here: the child script, dtach or the tmux name uses it.
  fs::path fresh(const std::string& stem) { return dir_ / fmt::format("{}-{}", stem, fifo_n_++); }
  const fs::path& dir() const { return dir_; }

 private:
  // Places the counter's bytes at the start of an otherwise zeroed seed. The buffer is static and
  // rewritten on each call, so the pointer is good only until the next call.
  static const unsigned char* seed_for(std::uint64_t n) {
    static std::array<unsigned char, randombytes_SEEDBYTES> seed;
    seed.fill(0);
    std::memcpy(seed.data(), &n, sizeof n);
    return seed.data();
  }
  fs::path dir_;
  std::map<std::uint64_t, Expected> expected_;
  std::map<std::uint64_t, std::string> delivered_;
  int fifo_n_ = 0;
};

// Opens the fifo for writing (blocks until the child waits on it) and lets
// the child go; returns the start time.
Clk::time_point release(const fs::path& fifo) {
  // Opening a fifo for writing blocks until a reader has it open, here the child's "read _ <
  // fifo". That makes this call wait for the child to be ready.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd < 0) die("open fifo");
  // The clock starts after open has returned, so the child's startup and the peer's attach are not
  // in the measured time.
  const auto t0 = Clk::now();
  // One newline ends the child's read; closing then gives the fifo end of file.
  write_all(fd, "\n");
  ::close(fd);
  return t0;
}

// Waits for the run to start, writes the file in blocks, marks the end in
// `done` and stays (so every server is still there to be measured).
std::string cat_child(const fs::path& fifo, const fs::path& file, const fs::path& done) {
  // The child blocks on the fifo, cats the file, creates the done marker with ": >", then execs a
  // 600 s sleep. The session and its server are still alive when CPU and RSS are read afterwards;
  // every scenario kills it explicitly.
  return fmt::format("read _ < {}; cat {}; : > {}; exec sleep 600", fifo.string(), file.string(), done.string());
}

// ---- checks of a received stream ----

// Counts bytes up to the expected length and hashes them (sha256, or a cheap
// 64-bit mix where many streams are checked at once).
class Check {
 public:
  // The sha256 state is set up even for cheap checks, where it is never used.
  Check(const Work::Expected& e, bool cheap) : expected_(e), cheap_(cheap) { crypto_hash_sha256_init(&st_); }
  // Only the first expected_.bytes bytes are hashed, while got_ counts everything. Example:
  // expected 100, got_ 90, n = 20 gives room 10, hashes 10 and sets got_ to 110, so complete() is
  // true but sound() is false.
  void add(const unsigned char* p, std::size_t n) {
    const std::uint64_t room = expected_.bytes - std::min(expected_.bytes, got_);
    const std::size_t take = std::size_t(std::min<std::uint64_t>(n, room));
    if (cheap_) {
      mix_.add(p, take);
    } else {
      crypto_hash_sha256_update(&st_, p, take);
    }
    got_ += n;
  }
  // Becomes true once the expected count is reached; the readers use it to stop, since the child
  // then sleeps and further reads would block.
  bool complete() const { return got_ >= expected_.bytes; }
  std::uint64_t got() const { return got_; }
  // Finalizes the sha256 state, so call it once per Check. Any byte count other than exactly the
  // expected one fails before any hash is compared.
  bool sound() {
    if (got_ != expected_.bytes) return false;
    if (cheap_) return mix_.v == expected_.mix;
    std::array<unsigned char, 32> out{};
    crypto_hash_sha256_final(&st_, out.data());
    return out == expected_.sha;
  }

 private:
  const Work::Expected& expected_;
  bool cheap_;
  crypto_hash_sha256_state st_{};
  Mix mix_;
  std::uint64_t got_ = 0;
};

// ---- the broker's client side ----

// Buffered frame reader with a short road for "output" events (the broker
// writes compact JSON with keys in a fixed order); everything else is
// decoded by the codec.
class QelClient {
 public:
  // Connects to the socket named by the static name(), so that name must be set before any client
  // is made. Failing to connect or to say hello is counted as the broker's fault, not the
  // harness's.
  QelClient() {
    auto s = transport::connect(name());
    if (!s) broker_fault("connect: " + s.error().text);
    stream_ = std::move(*s);
    if (auto r = transport::send_hello(stream_, Role::Brain); !r) broker_fault("hello");
  }
  // One process-wide socket name. main and the memory scenarios switch it between brokers, and
  // every later QelClient, including kill_session's, uses the current value.
  static std::string& name() {
    static std::string n;
    return n;
  }
  int fd() const { return stream_.fd(); }

  // Wraps rec in an envelope and writes one frame. A failed write is a broker fault.
  template <class Rec>
  void send(const Rec& rec) {
    if (auto r = codec::write_frame(stream_, msg::envelope(rec)); !r) broker_fault("send: " + r.error().text);
  }

  // kind selects which member is filled: output events set seq and data, while all others set env.
  struct Event {
    std::string kind;
    std::uint64_t seq = 0;
    std::string_view data;  // decoded output bytes, valid until the next call
    Envelope env;           // other kinds
  };

  // Next event; false at end of stream or after `timeout_ms` without data.
  bool next(Event& ev, int timeout_ms = -1) {
    // Each pass either returns a whole frame already buffered or reads more. Buffered frames are
    // handed out before any new read.
    for (;;) {
      // A frame is a 4-byte big-endian length followed by that many body bytes; bytes 00 00 01 2c
      // mean a 300-byte body.
      if (avail() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + head_);
        const std::size_t len = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        // head_ moves past the frame before parsing. The body view points into buf_, which stays
        // untouched until the next call reads or compacts.
        if (avail() >= 4 + len) {
          std::string_view body(buf_.data() + head_ + 4, len);
          head_ += 4 + len;
          parse(body, ev);
          return true;
        }
        // An incomplete frame longer than the room after head_ is shifted to the front, and the
        // buffer grows to hold at least 4 + len.
        if (buf_.size() - head_ < 4 + len) compact(4 + len);
      } else if (buf_.size() - tail_ < 4) {
        compact(4);
      }
      // A full buffer would give read() zero room, which would look like end of stream, so it
      // doubles first.
      if (tail_ == buf_.size()) compact(buf_.size() * 2);
      // With a timeout, poll waits first and gives up with false. With the default -1, read blocks
      // until data or end of stream.
      if (timeout_ms >= 0 && !wait_readable(fd(), timeout_ms)) return false;
      ssize_t n = ::read(fd(), buf_.data() + tail_, buf_.size() - tail_);
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a read error ends the event stream.
      if (n <= 0) return false;
      tail_ += std::size_t(n);
    }
  }

 private:
  std::size_t avail() const { return tail_ - head_; }
  // memmove because the live bytes and the front of the buffer may overlap. resize only ever grows
  // the buffer, never shrinks it.
  void compact(std::size_t need) {
    std::memmove(buf_.data(), buf_.data() + head_, avail());
    tail_ -= head_;
    head_ = 0;
    if (buf_.size() < need) buf_.resize(need);
  }
  void parse(std::string_view body, Event& ev) {
    static constexpr std::string_view kOut = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
    if (body.starts_with(kOut)) {
      // find with npos as its start returns npos, so a missing "seq" also makes the data_b64
      // search fail and the body goes to the codec.
      auto s = body.find(R"("seq":)", kOut.size());
      auto d = body.find(R"("data_b64":")", s);
      if (s != std::string_view::npos && d != std::string_view::npos) {
        ev.kind = "output";
        // +6 is the length of "seq": with its quotes and colon; strtoull stops at the following
        // comma.
        ev.seq = std::strtoull(body.data() + s + 6, nullptr, 10);
        // +12 is the length of "data_b64":" so start is the first base64 character. The end is the
        // next quote, a character base64 never contains.
        const std::size_t start = d + 12;
        const std::size_t end = body.find('"', start);
        // The strict table decoder a client of the broker uses (libsodium's
        // constant-time one made this client, not the broker, the bound of
        // the replay figure). The bytes are checked by the caller: sha256,
        // a cheap mix, or a compare with the file.
        if (end == std::string_view::npos) broker_fault("bad output event");
        auto bytes = b64::decode(body.substr(start, end - start));
        if (!bytes) broker_fault("bad base64 in an output event: " + bytes.error());
        // The decoded bytes are kept in dec_, which ev.data then views. The next output event
        // overwrites them.
        dec_ = std::move(*bytes);
        ev.data = std::string_view(reinterpret_cast<const char*>(dec_.data()), dec_.size());
        return;
      }
    }
    // Every other event, including output events written in another form, goes through the full
    // codec; a frame the codec rejects is a broker fault.
    auto env = codec::decode_body(body);
    if (!env) broker_fault("bad frame: " + env.error().text);
    ev.kind = env->kind;
    ev.env = std::move(*env);
  }

  platform::Stream stream_;
  // Starts at 1 MiB and only grows, when one frame needs more.
  std::string buf_ = std::string(1 << 20, '\0');
  std::size_t head_ = 0, tail_ = 0;
  b64::Bytes dec_;
};

// Asks the broker to run script under /bin/sh -c in a 24x80 session. It skips other events until
// "spawned" and returns that reply's session_id. An "error" reply, or the stream ending first, is
// a broker fault.
std::uint64_t spawn_session(QelClient& c, const std::string& script) {
  SpawnReq req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  req.rows = kRows;
  req.cols = kCols;
  c.send(req);
  QelClient::Event ev;
  while (c.next(ev)) {
    if (ev.kind == "spawned") return ev.env.payload.at("session_id").get<std::uint64_t>();
    if (ev.kind == "error") broker_fault("spawn: " + ev.env.payload.dump());
  }
  broker_fault("no spawned reply");
}

// Sends the request without waiting: viewers then call await_subscribed, and the replay reads
// output directly. from defaults to seq 0.
void subscribe(QelClient& c, std::uint64_t sid, AttachIntent intent, std::uint64_t from = 0) {
  SubscribeReq req;
  req.session_id = sid;
  req.from_seq = from;
  req.intent = intent;
  c.send(req);
}

// Uses a fresh connection, so it works while the session's own client is busy in a reader thread
// or already gone.
void kill_session(std::uint64_t sid) {
  QelClient c;
  c.send(KillReq{sid});
}

struct BrokerProc {
  pid_t pid = -1;
  std::string name;
};

// Starts this same executable as "--serve name". The child's fd 3 is the write end of a pipe, and
// the parent blocks until one byte arrives. A child that exits before binding gives end of file
// instead, which is reported as the broker not coming up.
BrokerProc start_broker(const std::string& self, const std::string& name) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  std::vector<std::string> argv{self, "--serve", name};
  std::vector<char*> args;
  // data() gives non-const char*; the strings belong to argv, which outlives the spawn.
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  BrokerProc b{-1, name};
  if (posix_spawn(&b.pid, self.c_str(), &fa, nullptr, args.data(), environ) != 0) die("spawn broker");
  posix_spawn_file_actions_destroy(&fa);
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) broker_fault("the broker did not come up");
  ::close(ready[0]);
  return b;
}

// SIGKILL and reap; pid -1 makes a second call do nothing.
void stop_broker(BrokerProc& b) {
  if (b.pid > 0) {
    ::kill(b.pid, SIGKILL);
    wait_proc(b.pid);
  }
  b.pid = -1;
}

// Runs in the --serve child. A bind failure exits 1 without writing fd 3, which start_broker sees
// as end of file.
[[noreturn]] void serve_main(const std::string& name) {
  auto broker = qel::Broker::bind(name);
  if (!broker) {
    std::fprintf(stderr, "bind: %s\n", broker.error().text.c_str());
    _exit(1);
  }
  // The ready byte is written only after bind succeeds, so clients can connect as soon as
  // start_broker returns.
  const char ok = 1;
  (void)!::write(3, &ok, 1);
  ::close(3);
  (void)qel::Broker::serve(*broker);
  // _exit if serve ever returns, skipping exit handlers and destructors inherited from the
  // benchmark's static state.
  _exit(1);
}

// ---- results ----

// name of the figure -> peer -> one value per repetition
struct Table {
  // One figure: its unit and, per peer, one value per repetition.
  struct Row {
    std::string unit;
    std::map<std::string, std::vector<double>> by_peer;
  };
  // Row names in first-seen order, so the table prints in run order rather than the map's
  // alphabetical order.
  std::vector<std::string> order;
  std::map<std::string, Row> rows;
  std::vector<std::string> faults;  // the broker's: the exit status
  struct Loss {
    std::string row, peer, what;
  };
  std::vector<Loss> losses;  // a compared tool's: reported only

  // The unit is overwritten on each add, so the last caller's unit is the one printed.
  void add(const std::string& row, const std::string& unit, const std::string& peer, double v) {
    if (!rows.contains(row)) order.push_back(row);
    rows[row].unit = unit;
    rows[row].by_peer[peer].push_back(v);
  }
  // Recorded for the exit status and printed to stderr at once, so it shows during a long run.
  void fault(const std::string& what) {
    faults.push_back(what);
    std::fprintf(stderr, "FAULT: %s\n", what.c_str());
  }
  void loss(const std::string& row, const std::string& peer, const std::string& what) {
    losses.push_back({row, peer, what});
    std::fprintf(stderr, "LOST (%s, not the broker): %s:%s\n", peer.c_str(), row.c_str(), what.c_str());
  }
  // A run that lost or altered bytes: the broker's fault, or a line of the table.
  void unsound(const std::string& row, const std::string& peer, const std::string& what) {
    // Only the broker's column turns a bad stream into a fault (status 1); every other peer's
    // becomes a reported loss.
    if (peer == "qel") fault(fmt::format("{} {}: bytes lost or altered{}", row, peer, what));
    else loss(row, peer, what);
  }
  // Takes a copy and sorts it. print calls it only for non-empty vectors. Example: {1,3,5} gives 3
  // and {1,3,5,7} gives (3+5)/2 = 4.
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // peers decides the columns. A peer with no value in a row prints "-", as does a ratio lacking
  // either median.
  void print(const std::vector<std::string>& peers) const {
    std::printf("\n%-34s %-6s", "figure", "unit");
    for (auto& p : peers) std::printf(" | %-24s", p.c_str());
    std::printf(" | qel/raw  qel/dtach qel/tmux\n");
    for (auto& name : order) {
      const Row& r = rows.at(name);
      std::printf("%-34s %-6s", name.c_str(), r.unit.c_str());
      std::map<std::string, double> med;
      for (auto& p : peers) {
        auto it = r.by_peer.find(p);
        if (it == r.by_peer.end() || it->second.empty()) {
          std::printf(" | %-24s", "-");
          continue;
        }
        auto v = it->second;
        std::sort(v.begin(), v.end());
        med[p] = median(v);
        // One repetition prints the value alone; more print min/median/max to four significant
        // digits.
        std::string cell = v.size() == 1 ? fmt::format("{:.4g}", v[0])
                                         : fmt::format("{:.4g}/{:.4g}/{:.4g}", v.front(), med[p], v.back());
        std::printf(" | %-24s", cell.c_str());
      }
      // Median of the broker over the other peer's median. Example: qel 200 MB/s and raw 400 MB/s
      // give 0.50; a zero divisor prints "-".
      auto ratio = [&](const char* other) {
        if (!med.contains("qel") || !med.contains(other) || med[other] == 0) return std::string("-");
        return fmt::format("{:.2f}", med["qel"] / med[other]);
      };
      std::printf(" | %-8s %-9s %-8s\n", ratio("raw").c_str(), ratio("dtach").c_str(), ratio("tmux").c_str());
    }
    // Each compared tool's loss is printed as its own line after the rows.
    for (const auto& l : losses) {
      std::printf("%-34s %-6s | %s:%s\n", (l.row + " lost").c_str(), "-", l.peer.c_str(), l.what.c_str());
    }
    std::printf("(cells: min/median/max over repetitions; ratios of medians)\n");
  }
};

// ---- peers ----

struct StreamRun {
  // For ingest runs, the time from release to the done marker.
  double seconds = 0;       // release to the last expected byte (slowest client)
  std::vector<double> per_client;
  // Measured as a difference taken around the run: the reader thread for raw, otherwise the server
  // process.
  double server_cpu = 0;    // CPU of the server process(es) only
  bool sound = true;        // every client got every byte, in order
  std::string note;
};

// Polls for the child's end marker (ingest runs, no client).
bool wait_file(const fs::path& p, double limit_s) {
  // Polls every 0.5 ms, so timings taken from the marker are late by up to that much.
  const auto t0 = Clk::now();
  while (!fs::exists(p)) {
    if (since(t0) > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// The bare reader of the child's terminal: the limit. Without `hash` it only
// counts (the ingest figure and the reader's own CPU).
StreamRun raw_stream(Work& w, std::uint64_t mib, bool hash) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  // The same 24x80 window as every other peer's child.
  auto pty = platform::open_pty({kRows, kCols, 0, 0});
  if (!pty) die("open_pty");
  auto reader = pty->master.clone_reader();
  if (!reader) die("clone_reader");
  platform::Command cmd("/bin/sh");
  cmd.arg("-c").arg(cat_child(fifo, file, w.fresh("done")));
  auto child = pty->slave.spawn(cmd);
  if (!child) die("spawn");
  { platform::PtySlave drop = std::move(pty->slave); }
  Check check(exp, false);
  std::uint64_t count = 0;
  std::vector<std::byte> buf(8192);
  // Releasing before cpu0 is read keeps the fifo handshake out of the CPU figure, which counts
  // only this thread's reading.
  const auto t0 = release(fifo);
  const double cpu0 = thread_cpu();
  // Stops at the expected count, since the child then sleeps and one more read would block.
  while (count < exp.bytes) {
    auto got = reader->read(buf);
    if (!got || *got == 0) break;
    // Without hash, only bytes are counted. That gives the T3 ingest time and raw's own CPU for
    // T2, without the cost of sha256.
    if (hash) check.add(reinterpret_cast<const unsigned char*>(buf.data()), *got);
    count += *got;
  }
  StreamRun r;
  r.seconds = since(t0);
  r.server_cpu = thread_cpu() - cpu0;
  (void)child->killer().terminate();
  (void)child->wait();
  // A count-only run is judged by the byte count alone; a hashed one also by its sha256.
  r.sound = hash ? check.sound() : count == exp.bytes;
  // "altered" when every byte arrived but the hash differs.
  if (!r.sound) r.note = fmt::format(" got {} of {} bytes{}", count, exp.bytes, count == exp.bytes ? ", altered" : "");
  r.per_client = {r.seconds};
  return r;
}

// One client's view of a stream; finished at the last expected byte.
struct ClientView {
  // When this client stopped reading: at the last expected byte, a timeout, end of stream or
  // eviction.
  Clk::time_point done{};
  bool complete = false;
  bool sound = false;
  bool evicted = false;
  std::uint64_t got = 0;  // bytes received
  // Output events whose seq skipped ahead of, or fell behind, the one expected next.
  std::uint64_t gaps = 0, dups = 0;
  std::uint64_t chunks = 0;  // output events taken
};

// What the clients that did not get the stream intact lost.
std::string lost_note(const std::vector<ClientView>& views, std::uint64_t expected) {
  std::size_t bad = 0, altered = 0;
  std::uint64_t missing = 0;
  for (const auto& v : views) {
    if (v.sound) continue;
    ++bad;
    // A client short of bytes adds its shortfall. One unsound with every byte counts as altered.
    // Example: 8 clients of 1000 bytes, two short by 100 and 300 and one altered, give " 2 of 8
    // clients short: 400 of 8000 bytes missing; 1 got every byte but some altered".
    if (v.got < expected) missing += expected - v.got;
    else ++altered;
  }
  if (bad == 0) return "";
  std::string note = fmt::format(" {} of {} clients short: {} of {} bytes missing", bad - altered, views.size(),
                                 missing, expected * views.size());
  if (altered) note += fmt::format("; {} got every byte but some altered", altered);
  return note;
}

void read_qel(QelClient& c, const Work::Expected& exp, bool cheap, ClientView& v) {
  Check check(exp, cheap);
  // Unset until the first output event, so the first seq, whatever it is, is accepted.
  std::optional<std::uint64_t> next;
  QelClient::Event ev;
  // Each wait for an event is limited to 20 s, so a broker that stops sending ends the client as
  // short instead of hanging the run.
  while (!check.complete() && c.next(ev, 20000)) {
    if (ev.kind == "output") {
      // A skipped seq is counted, but its data is still checked, so the byte count shows what the
      // gap cost.
      if (next && ev.seq > *next) ++v.gaps;
      // An earlier seq is counted as a duplicate and left out of the hash.
      if (next && ev.seq < *next) {
        ++v.dups;
        continue;
      }
      next = ev.seq + 1;
      ++v.chunks;
      check.add(reinterpret_cast<const unsigned char*>(ev.data.data()), ev.data.size());
    } else if (ev.kind == "viewer_evicted") {
      v.evicted = true;
      break;
    }
  }
  v.done = Clk::now();
  v.complete = check.complete();
  v.got = check.got();
  // Sound needs the exact bytes and also a gapless, duplicate-free seq order.
  v.sound = check.sound() && v.gaps == 0 && v.dups == 0;
}

// Waits for the "subscribed" reply (a viewer's "size" may come first).
void await_subscribed(QelClient& c) {
  QelClient::Event ev;
  // Other events are skipped, with a 10 s limit on each wait.
  while (c.next(ev, 10000)) {
    if (ev.kind == "subscribed") return;
    if (ev.kind == "error") broker_fault("subscribe: " + ev.env.payload.dump());
  }
  broker_fault("no subscribed reply");
}

// The broker: the spawning connection is the controller; `viewers` more
// connections watch. With clients == false the spawner leaves before the
// start and the run ends when the child has written everything.
StreamRun qel_stream(Work& w, const BrokerProc& b, std::uint64_t mib, int viewers, bool clients, bool cheap) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto done = w.fresh("done");
  // The spawning client, which is the controller; heap-held so it can be dropped before release.
  auto c0 = std::make_unique<QelClient>();
  const std::uint64_t sid = spawn_session(*c0, cat_child(fifo, file, done));
  std::vector<std::unique_ptr<QelClient>> cs;
  // Viewers attach one at a time, each waiting for its reply, so every viewer is attached before
  // the child writes its first byte.
  for (int i = 0; i < viewers; ++i) {
    cs.push_back(std::make_unique<QelClient>());
    subscribe(*cs.back(), sid, AttachIntent::Viewer);
    await_subscribed(*cs.back());
  }
  // Dropping c0 leaves views with only the viewers' slots. T3 calls this with no viewers, so it
  // starts no reader threads at all.
  if (!clients) c0.reset();
  // Slot 0 belongs to c0 when it is kept; viewer i then uses slot i + 1.
  std::vector<ClientView> views(cs.size() + (c0 ? 1 : 0));
  std::vector<std::thread> threads;
  // Reader threads start before release, so the first bytes are taken as soon as they arrive.
  if (c0) threads.emplace_back([&] { read_qel(*c0, exp, cheap, views[0]); });
  for (std::size_t i = 0; i < cs.size(); ++i) {
    threads.emplace_back([&, i] { read_qel(*cs[i], exp, cheap, views[i + (c0 ? 1 : 0)]); });
  }
  // Read before release; both readings bracket the whole stream, including the slowest client.
  const double cpu0 = proc_cpu(b.pid);
  const auto t0 = release(fifo);
  StreamRun r;
  // The ingest time ends at the child's done marker; with no clients, the loop below adds nothing.
  if (!clients) {
    r.sound = wait_file(done, 120);
    r.seconds = since(t0);
    if (!r.sound) r.note += " the child did not finish writing within 120 s";
  }
  for (auto& t : threads) t.join();
  r.server_cpu = proc_cpu(b.pid) - cpu0;
  for (auto& v : views) {
    const double s = Seconds(v.done - t0).count();
    r.per_client.push_back(s);
    // The run's time is that of the slowest client, or the marker for ingest.
    r.seconds = std::max(r.seconds, s);
    if (!v.sound) r.sound = false;
    if (v.evicted) r.note += " evicted";
    if (v.gaps || v.dups) r.note += fmt::format(" gaps {} dups {}", v.gaps, v.dups);
  }
  r.note += lost_note(views, exp.bytes);
  // The child is still sleeping, so the session is killed explicitly.
  kill_session(sid);
  return r;
}

// A pseudo-terminal client program whose terminal this process reads.
struct PtyClient {
  platform::PtyPair pty;
  std::optional<platform::PtyReader> reader;
  std::optional<platform::PtyWriter> writer;
  platform::Child child;
};

std::unique_ptr<PtyClient> pty_client(const std::vector<std::string>& argv) {
  auto pty = platform::open_pty({kRows, kCols, 0, 0});
  if (!pty) die("open_pty");
  // Built with empty halves and child, then filled once the master has been split.
  auto c = std::unique_ptr<PtyClient>(new PtyClient{std::move(*pty), {}, {}, {}});
  auto rd = c->pty.master.clone_reader();
  auto wr = c->pty.master.take_writer();
  if (!rd || !wr) die("pty halves");
  c->reader.emplace(std::move(*rd));
  c->writer.emplace(std::move(*wr));
  platform::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  auto child = c->pty.slave.spawn(cmd);
  if (!child) die("spawn " + argv[0]);
  c->child = std::move(*child);
  { platform::PtySlave drop = std::move(c->pty.slave); }
  return c;
}

void read_pty(PtyClient& c, const Work::Expected& exp, bool cheap, ClientView& v) {
  Check check(exp, cheap);
  std::vector<std::byte> buf(8192);
  // Stops at the expected count or at end of stream.
  while (!check.complete()) {
    auto got = c.reader->read(buf);
    if (!got || *got == 0) break;
    check.add(reinterpret_cast<const unsigned char*>(buf.data()), *got);
  }
  v.done = Clk::now();
  v.complete = check.complete();
  v.got = check.got();
  v.sound = check.sound();
}

// The attach client clears its screen once it is attached: wait for that.
void await_dtach_attach(PtyClient& c) {
  std::string acc;
  std::vector<std::byte> buf(256);
  // Accumulates output until the clear-to-end-of-screen sequence "\x1b[J" appears, the attach
  // client's sign that it is attached.
  while (acc.find("\x1b[J") == std::string::npos) {
    auto got = c.reader->read(buf);
    if (!got || *got == 0) die("dtach client ended before attaching");
    acc.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  // Anything after the clear would be payload missing from the count, so a run like that cannot be
  // judged.
  if (!acc.ends_with("\x1b[J")) die("dtach client wrote more than its clear");
}

std::vector<std::string> dtach_master(const fs::path& sock, const std::string& script) {
  // The pid spawn_proc returns for this master is the server whose CPU is measured and which is
  // sent SIGTERM afterwards.
  return {"dtach", "-N", sock.string(), "-E", "-r", "none", "/bin/sh", "-c", script};
}

StreamRun dtach_stream(Work& w, std::uint64_t mib, int clients, bool cheap) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto done = w.fresh("done");
  auto sock = w.fresh("dtach.sock");
  Proc master = spawn_proc(dtach_master(sock, cat_child(fifo, file, done)), false, false);
  // The socket appears once the master listens. Clients attaching earlier would fail.
  if (!wait_file(sock, 10)) die("dtach did not come up");
  std::vector<std::unique_ptr<PtyClient>> cs;
  // Clients attach one at a time, each waiting for its clear, before the child is released.
  for (int i = 0; i < clients; ++i) {
    cs.push_back(pty_client({"dtach", "-a", sock.string(), "-E", "-r", "none"}));
    await_dtach_attach(*cs.back());
  }
  std::vector<ClientView> views(cs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_pty(*cs[i], exp, cheap, views[i]); });
  const double cpu0 = proc_cpu(master.pid);
  const auto t0 = release(fifo);
  StreamRun r;
  // With no clients, the time ends at the done marker, as in qel_stream.
  if (clients == 0) {
    r.sound = wait_file(done, 120);
    r.seconds = since(t0);
    if (!r.sound) r.note += " the child did not finish writing within 120 s";
  } else {
    // A client that lost bytes never completes: end it once the child is done.
    wait_file(done, 120);
    // After the child is done, a fixed 3 s grace, then every client is killed, finished or not. A
    // reader still blocked then returns, and its view records what it got.
    std::thread watchdog([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      for (auto& c : cs) ::kill(pid_t(c->child.id()), SIGKILL);
    });
    for (auto& t : threads) t.join();
    watchdog.join();
  }
  // The master's CPU only; the attach clients' CPU is not counted.
  r.server_cpu = proc_cpu(master.pid) - cpu0;
  for (auto& v : views) {
    const double s = Seconds(v.done - t0).count();
    r.per_client.push_back(s);
    r.seconds = std::max(r.seconds, s);
    if (!v.sound) r.sound = false;
  }
  r.note += lost_note(views, exp.bytes);
  ::kill(master.pid, SIGTERM);
  // Reaps the master after SIGTERM. The clients are killed again below so that each one is reaped,
  // including any the watchdog never reached.
  wait_proc(master.pid);
  for (auto& c : cs) {
    ::kill(pid_t(c->child.id()), SIGKILL);
    (void)c->child.wait();
  }
  return r;
}

// ---- tmux in control mode ----

struct Tmux {
  std::string name;
  pid_t server = -1;
  // Every command uses -L name, so each run has its own server socket, and -f /dev/null, so no
  // user configuration changes the figures.
  std::vector<std::string> cmd(std::vector<std::string> rest) const {
    std::vector<std::string> v{"tmux", "-L", name, "-f", "/dev/null"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
};

Tmux tmux_start(Work& w, const std::string& session, const std::string& script) {
  // The name combines this process's pid with a fresh counter, so sessions of different runs and
  // repetitions never share a server.
  Tmux t{fmt::format("qelbench-{}-{}", ::getpid(), w.fresh("t").filename().string())};
  // Starts a detached 80x24 session running script and waits for that command to return.
  wait_proc(spawn_proc(t.cmd({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", script}), false, false).pid);
  // Prints the server's pid. atoi stops at the newline, and empty output gives 0, which is
  // reported as tmux not coming up.
  auto pid = run_capture(t.cmd({"display", "-p", "-t", session, "#{pid}"}));
  t.server = pid_t(std::atoi(pid.c_str()));
  if (t.server <= 0) die("tmux did not come up");
  return t;
}

// Kills the whole server for this name, taking every session with it.
void tmux_stop(const Tmux& t) { wait_proc(spawn_proc(t.cmd({"kill-server"}), false, false).pid); }

// Lines of a control client; %output lines unescaped into bytes.
class TmuxControl {
 public:
  // Owns the pipes and the process. The destructor closes both pipes, kills the client and reaps
  // it.
  explicit TmuxControl(Proc p) : p_(p) {}
  ~TmuxControl() {
    ::close(p_.in);
    ::close(p_.out);
    ::kill(p_.pid, SIGKILL);
    wait_proc(p_.pid);
  }
  // One command line on the client's stdin.
  void command(std::string_view line) { write_all(p_.in, std::string(line) + "\n"); }
  // Next %output payload (other lines skipped); false at the end.
  bool next_output(std::string& out, int timeout_ms = 20000) {
    for (;;) {
      // Works one line at a time; lines left unread stay in buf_ from head_ onward.
      auto nl = buf_.find('\n', head_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + head_, nl - head_);
        head_ = nl + 1;
        // Only %output lines carry pane bytes; every other notification line is consumed and
        // skipped.
        if (!line.starts_with("%output ")) continue;
        line.remove_prefix(8);
        // Drops the pane id and its space: "%output %0 abc" leaves "abc". With no space, find
        // gives npos, npos + 1 wraps to 0, and nothing is removed.
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        out.clear();
        for (std::size_t i = 0; i < line.size(); ++i) {
          // A backslash followed by three digits is read as an octal byte: "\015\012" gives 1*8+5
          // = 13 and 1*8+2 = 10, i.e. "\r\n". Any other character is taken as it is.
          if (line[i] == '\\' && i + 3 < line.size()) {
            out += char((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0'));
            i += 3;
          } else {
            out += line[i];
          }
        }
        return true;
      }
      // Consumed text is trimmed only past 1 MiB, so short lines do not cause a copy on every
      // read.
      if (head_ > (1u << 20)) {
        buf_.erase(0, head_);
        head_ = 0;
      }
      // Waits at most timeout_ms for more; a silent client then ends the stream with false.
      if (!wait_readable(p_.out, timeout_ms)) return false;
      char tmp[65536];
      ssize_t n = ::read(p_.out, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, std::size_t(n));
    }
  }

 private:
  Proc p_;
  std::string buf_;
  std::size_t head_ = 0;
};

std::unique_ptr<TmuxControl> tmux_control(const Tmux& t, const std::string& session) {
  // A control-mode client attached to session, with both stdin and stdout on pipes.
  return std::make_unique<TmuxControl>(spawn_proc(t.cmd({"-C", "attach", "-t", session}), true, true));
}

void read_tmux(TmuxControl& c, const Work::Expected& exp, bool cheap, ClientView& v) {
  Check check(exp, cheap);
  std::string out;
  // Stops at the expected count or when next_output gives up after its 20 s.
  while (!check.complete() && c.next_output(out)) {
    check.add(reinterpret_cast<const unsigned char*>(out.data()), out.size());
  }
  v.done = Clk::now();
  v.complete = check.complete();
  v.got = check.got();
  v.sound = check.sound();
}

StreamRun tmux_stream(Work& w, std::uint64_t mib, int clients, bool cheap) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto done = w.fresh("done");
  // The session is named "b"; every control client attaches to it.
  Tmux t = tmux_start(w, "b", cat_child(fifo, file, done));
  std::vector<std::unique_ptr<TmuxControl>> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(tmux_control(t, "b"));
  // There is no attach handshake: 300 ms is taken to be long enough for every control client to
  // attach before release.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached
  std::vector<ClientView> views(cs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_tmux(*cs[i], exp, cheap, views[i]); });
  const double cpu0 = proc_cpu(t.server);
  const auto t0 = release(fifo);
  StreamRun r;
  if (clients == 0) {
    // The ingest limit here is 300 s, against 120 s for the other peers.
    r.sound = wait_file(done, 300);
    r.seconds = since(t0);
    if (!r.sound) r.note += " the child did not finish writing within 300 s";
  }
  for (auto& th : threads) th.join();
  r.server_cpu = proc_cpu(t.server) - cpu0;
  for (auto& v : views) {
    const double s = Seconds(v.done - t0).count();
    r.per_client.push_back(s);
    r.seconds = std::max(r.seconds, s);
    if (!v.sound) r.sound = false;
  }
  r.note += lost_note(views, exp.bytes);
  // Control clients are destroyed first (each killed and reaped), then the server is killed.
  cs.clear();
  tmux_stop(t);
  return r;
}

// ---- many sessions at once ----

struct ManyRun {
  // Measured from the first release, so releases that come late lengthen the run.
  double seconds = 0;     // first release to the last client's last byte
  // For the broker, its process; for dtach, the sum over every master.
  double server_cpu = 0;  // the servers' CPU (the bare readers' own threads)
  std::uint64_t chunks = 0;
  bool sound = true;
  std::string note;
};

// Lets every child go, as close together as the fifos allow; the first
// release's time.
Clk::time_point release_all(const std::vector<fs::path>& fifos) {
  std::optional<Clk::time_point> t0;
  for (const auto& f : fifos) {
    const auto t = release(f);
    if (!t0) t0 = t;
  }
  // Needs at least one fifo; --sessions clamps each count to at least 1.
  return *t0;
}

void finish_many(ManyRun& r, const std::vector<ClientView>& views, Clk::time_point t0, std::uint64_t expected) {
  for (const auto& v : views) {
    // The run's time is that of the slowest client across every session.
    r.seconds = std::max(r.seconds, Seconds(v.done - t0).count());
    r.chunks += v.chunks;
    if (!v.sound) r.sound = false;
    if (v.evicted) r.note += " evicted";
    if (v.gaps || v.dups) r.note += fmt::format(" gaps {} dups {}", v.gaps, v.dups);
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
  // One pseudo-terminal, reader and child per session, all in this process.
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
    auto child = pty->slave.spawn(cmd);
    if (!child) die("spawn");
    one.reader.emplace(std::move(*reader));
    one.child = std::move(*child);
  }
  std::vector<ClientView> views(ones.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ones.size(); ++i) {
    // Each reader thread measures its own CPU with nanosecond resolution and checks its stream
    // with the cheap mix.
    threads.emplace_back([&, i] {
      const double cpu0 = thread_cpu_fine();
      Check check(exp, true);
      std::vector<std::byte> buf(8192);
      while (!check.complete()) {
        auto got = ones[i].reader->read(buf);
        if (!got || *got == 0) break;
        check.add(reinterpret_cast<const unsigned char*>(buf.data()), *got);
        ++views[i].chunks;
      }
      views[i].done = Clk::now();
      views[i].complete = check.complete();
      views[i].got = check.got();
      views[i].sound = check.sound();
      ones[i].cpu = thread_cpu_fine() - cpu0;
    });
  }
  // Every reader thread exists before the first child is released.
  const auto t0 = release_all(fifos);
  for (auto& t : threads) t.join();
  ManyRun r;
  finish_many(r, views, t0, exp.bytes);
  for (auto& one : ones) {
    // The server's CPU here is the sum of the reader threads' own CPU.
    r.server_cpu += one.cpu;
    (void)one.child.killer().terminate();
    (void)one.child.wait();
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
  // Each session has its own connection as controller, spawned before any child is released.
  for (int i = 0; i < n; ++i) {
    fifos.push_back(w.fifo());
    cs.push_back(std::make_unique<QelClient>());
    sids.push_back(spawn_session(*cs.back(), cat_child(fifos.back(), file, w.fresh("done"))));
  }
  std::vector<ClientView> views(cs.size());
  std::vector<std::thread> threads;
  // With one thread per session, the cheap mix keeps the checking cost low next to the broker's.
  for (std::size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_qel(*cs[i], exp, true, views[i]); });
  const double cpu0 = proc_cpu(b.pid);
  const auto t0 = release_all(fifos);
  for (auto& t : threads) t.join();
  ManyRun r;
  r.server_cpu = proc_cpu(b.pid) - cpu0;
  finish_many(r, views, t0, exp.bytes);
  // Every child is still sleeping; each session is killed through its own fresh connection.
  for (auto sid : sids) kill_session(sid);
  return r;
}

// n dtach masters, one attached client each.
ManyRun dtach_many(Work& w, std::uint64_t mib, int n) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  std::vector<fs::path> fifos, dones;
  std::vector<Proc> masters;
  std::vector<std::unique_ptr<PtyClient>> cs;
  for (int i = 0; i < n; ++i) {
    fifos.push_back(w.fifo());
    dones.push_back(w.fresh("done"));
    auto sock = w.fresh("dtach.sock");
    masters.push_back(spawn_proc(dtach_master(sock, cat_child(fifos.back(), file, dones.back())), false, false));
    // Each master must listen before its client attaches. The attach then completes before the
    // next master is started.
    if (!wait_file(sock, 10)) die("dtach did not come up");
    cs.push_back(pty_client({"dtach", "-a", sock.string(), "-E", "-r", "none"}));
    await_dtach_attach(*cs.back());
  }
  std::vector<ClientView> views(cs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    threads.emplace_back([&, i] {
      Check check(exp, true);
      std::vector<std::byte> buf(8192);
      while (!check.complete()) {
        auto got = cs[i]->reader->read(buf);
        if (!got || *got == 0) break;
        check.add(reinterpret_cast<const unsigned char*>(buf.data()), *got);
        ++views[i].chunks;
      }
      views[i].done = Clk::now();
      views[i].complete = check.complete();
      views[i].got = check.got();
      views[i].sound = check.sound();
    });
  }
  // Sums the masters' CPU, read through /proc one pid at a time.
  auto cpu = [&] {
    double sum = 0;
    for (const auto& m : masters) sum += proc_cpu(m.pid);
    return sum;
  };
  const double cpu0 = cpu();
  const auto t0 = release_all(fifos);
  // A client that lost bytes never completes: end them once every child is done.
  for (const auto& d : dones) wait_file(d, 120);
  std::atomic<bool> joined{false};
  // Gives the readers up to 3 s (300 waits of 10 ms) after the last marker. Only if they have not
  // all been joined by then are the clients killed, unblocking any reader that lost bytes.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !joined.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (joined.load()) return;
    for (auto& c : cs) ::kill(pid_t(c->child.id()), SIGKILL);
  });
  for (auto& t : threads) t.join();
  // Set after every reader thread has been joined, so a watchdog still waiting returns without
  // killing anything.
  joined = true;
  watchdog.join();
  ManyRun r;
  r.server_cpu = cpu() - cpu0;
  finish_many(r, views, t0, exp.bytes);
  for (auto& m : masters) {
    ::kill(m.pid, SIGTERM);
    wait_proc(m.pid);
  }
  for (auto& c : cs) {
    ::kill(pid_t(c->child.id()), SIGKILL);
    (void)c->child.wait();
  }
  return r;
}

// ---- echo round trips ----

constexpr std::string_view kEchoScript = "stty -echo; echo READY; exec cat";

struct Latencies {
  std::vector<double> us;
  std::string lost;  // empty, or what went missing
  // Rank taken from a sorted copy: index floor(q * n), capped at n - 1. Example: 2000 samples give
  // p50 = v[1000] and p99 = v[1980]. With no samples it returns 0.
  double pct(double q) const {
    auto v = us;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
  }
};

// Reads until `want` has been seen in the stream (kept in `acc`).
template <class ReadFn>
bool await_text(std::string& acc, std::string_view want, ReadFn read_more) {
  // Reads more until want appears in acc; a failed read ends the wait with false.
  while (acc.find(want) == std::string::npos) {
    if (!read_more(acc)) return false;
  }
  // Drops everything up to and including the match. Bytes after it stay for the next wait, so an
  // echo arriving with the previous one is not lost.
  acc.erase(0, acc.find(want) + want.size());
  return true;
}

Latencies raw_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  // The child waits on the fifo, turns off the terminal's echo, prints READY, then becomes cat.
  // Each "x\n" then comes back once, as cat's "x\r\n", instead of twice.
  auto c = pty_client({"/bin/sh", "-c", fmt::format("read _ < {}; {}", fifo.string(), kEchoScript)});
  // The reader attaches before release, so READY cannot be written before anyone reads.
  release(fifo);
  std::string acc;
  std::vector<std::byte> buf(8192);
  auto more = [&](std::string& a) {
    auto got = c->reader->read(buf);
    if (!got || *got == 0) return false;
    a.append(reinterpret_cast<const char*>(buf.data()), *got);
    return true;
  };
  Latencies l;
  if (!await_text(acc, "READY\r\n", more)) l.lost = "no READY before the first keystroke";
  // The loop ends at the first loss, and a missing READY skips the trips altogether. The samples
  // hold only the trips that returned.
  for (int i = 0; l.lost.empty() && i < trips; ++i) {
    // One trip runs from writing the keystroke to seeing its echo in the stream.
    const auto t0 = Clk::now();
    (void)c->writer->write_all(std::as_bytes(std::span("x\n", 2)));
    if (!await_text(acc, "x\r\n", more)) {
      l.lost = fmt::format("echo {} of {} never came back", i + 1, trips);
      break;
    }
    l.us.push_back(since(t0) * 1e6);
  }
  (void)c->child.killer().terminate();
  (void)c->child.wait();
  return l;
}

Latencies qel_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  QelClient c;
  const std::uint64_t sid = spawn_session(c, fmt::format("read _ < {}; {}", fifo.string(), kEchoScript));
  release(fifo);
  std::string acc;
  QelClient::Event ev;
  auto more = [&](std::string& a) {
    // Non-output events are skipped; 20 s without an event ends the wait.
    while (c.next(ev, 20000)) {
      if (ev.kind == "output") {
        a.append(ev.data);
        return true;
      }
    }
    return false;
  };
  // One request is built and the same one is sent on every trip.
  InputReq in;
  in.session_id = sid;
  in.data_b64 = b64::encode(std::string_view("x\n"));
  in.ack = false;
  Latencies l;
  if (!await_text(acc, "READY\r\n", more)) l.lost = "no READY before the first keystroke";
  for (int i = 0; l.lost.empty() && i < trips; ++i) {
    const auto t0 = Clk::now();
    c.send(in);
    if (!await_text(acc, "x\r\n", more)) {
      l.lost = fmt::format("echo {} of {} never came back", i + 1, trips);
      break;
    }
    l.us.push_back(since(t0) * 1e6);
  }
  // cat never ends, so the session is killed.
  kill_session(sid);
  return l;
}

Latencies dtach_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  auto sock = w.fresh("dtach.sock");
  Proc master = spawn_proc(dtach_master(sock, fmt::format("read _ < {}; {}", fifo.string(), kEchoScript)), false, false);
  if (!wait_file(sock, 10)) die("dtach did not come up");
  auto c = pty_client({"dtach", "-a", sock.string(), "-E", "-r", "none"});
  // The client waits for its clear before release; otherwise READY could arrive before the attach
  // and be lost.
  await_dtach_attach(*c);
  release(fifo);
  std::string acc;
  std::vector<std::byte> buf(8192);
  auto more = [&](std::string& a) {
    auto got = c->reader->read(buf);
    if (!got || *got == 0) return false;
    a.append(reinterpret_cast<const char*>(buf.data()), *got);
    return true;
  };
  Latencies l;
  if (!await_text(acc, "READY\r\n", more)) l.lost = "no READY before the first keystroke";
  for (int i = 0; l.lost.empty() && i < trips; ++i) {
    const auto t0 = Clk::now();
    (void)c->writer->write_all(std::as_bytes(std::span("x\n", 2)));
    if (!await_text(acc, "x\r\n", more)) {
      l.lost = fmt::format("echo {} of {} never came back", i + 1, trips);
      break;
    }
    l.us.push_back(since(t0) * 1e6);
  }
  ::kill(master.pid, SIGTERM);
  wait_proc(master.pid);
  ::kill(pid_t(c->child.id()), SIGKILL);
  (void)c->child.wait();
  return l;
}

Latencies tmux_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  Tmux t = tmux_start(w, "e", fmt::format("read _ < {}; {}", fifo.string(), kEchoScript));
  auto c = tmux_control(t, "e");
  // The same 300 ms attach allowance as tmux_stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release(fifo);
  std::string acc, out;
  auto more = [&](std::string& a) {
    if (!c->next_output(out)) return false;
    a += out;
    return true;
  };
  Latencies l;
  if (!await_text(acc, "READY\r\n", more)) l.lost = "no READY before the first keystroke";
  for (int i = 0; l.lost.empty() && i < trips; ++i) {
    const auto t0 = Clk::now();
    // Sent as a command line to the control client, so the keystroke travels through the tmux
    // server like a user's keystroke.
    c->command("send-keys -t e x Enter");
    if (!await_text(acc, "x\r\n", more)) {
      l.lost = fmt::format("echo {} of {} never came back", i + 1, trips);
      break;
    }
    l.us.push_back(since(t0) * 1e6);
  }
  // The control client goes before the server.
  c.reset();
  tmux_stop(t);
  return l;
}

// Echo of one session while a neighbour floods its controller.
Latencies qel_echo_flooded(Work& w, int trips) {
  // Reuses the 16 MiB file that main prepares before timing, catted in an endless loop.
  auto file = w.payload(16);
  auto fifo = w.fifo();
  QelClient flood;
  const std::uint64_t fsid =
      spawn_session(flood, fmt::format("read _ < {}; while :; do cat {}; done", fifo.string(), file.string()));
  std::atomic<bool> stop{false};
  std::uint64_t flooded = 0;
  // Keeps reading the flooding session's output, so that its client takes everything. It ends on
  // the stop flag (checked per event) or after 1 s with no event.
  std::thread drain([&] {
    QelClient::Event ev;
    while (!stop.load() && flood.next(ev, 1000)) {
      if (ev.kind == "output") flooded += ev.data.size();
    }
  });
  release(fifo);
  // A 200 ms head start, so the echo trips run while the flood is already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // qel_echo opens its own connection and session on the same broker, through QelClient::name().
  Latencies l = qel_echo(w, trips);
  stop = true;
  // The session is killed before the join, so the drain thread's next wait ends within its 1 s
  // limit.
  kill_session(fsid);
  drain.join();
  // With no output ever drained, the echo figure would not be "under flood", so the run cannot go
  // on.
  if (flooded == 0) broker_fault("the neighbour did not flood");
  return l;
}

// ---- replay, memory, stalled viewer ----

struct Replay {
  // Time from the subscribe request to the first replayed output event.
  double first_ms = 0;
  double mb_s = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  double stream_mb_s = 0;    // from the first replayed frame to the last
  double client_cpu_ms = 0;  // the reading client's own CPU, decoding and checking
  bool sound = true;
};

// Reads a session's output until `bytes` have arrived; the last seq and the
// bytes of the last `keep` chunks (what a ring of that many entries holds).
struct Drained {
  // The seq of the last output event taken.
  std::uint64_t last_seq = 0;
  std::uint64_t chunks = 0;
  // Bytes in the last keep events, the part a ring of keep entries would still hold.
  std::uint64_t held = 0;
};
Drained drain_until(QelClient& c, std::uint64_t bytes, std::size_t keep) {
  Drained d;
  std::vector<std::uint64_t> sizes;
  std::uint64_t got = 0;
  QelClient::Event ev;
  // Only output events count toward bytes; 20 s without any event ends the drain early.
  while (got < bytes && c.next(ev, 20000)) {
    if (ev.kind != "output") continue;
    got += ev.data.size();
    d.last_seq = ev.seq;
    sizes.push_back(ev.data.size());
    ++d.chunks;
  }
  // Sums the sizes of the last keep events. Example: 5000 events with keep 4096 sum indices 904 to
  // 4999; with fewer events, all are summed.
  for (std::size_t i = sizes.size() > keep ? sizes.size() - keep : 0; i < sizes.size(); ++i) d.held += sizes[i];
  return d;
}

Replay qel_replay(Work& w) {
  // 32 MiB, which main prepares before timing.
  const std::uint64_t mib = 32;
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  QelClient c0;
  const std::uint64_t sid = spawn_session(c0, cat_child(fifo, file, w.fresh("done")));
  release(fifo);
  // Drains the whole stream through the controller while tracking the last 4096 event sizes; the
  // replay is expected to be exactly those events.
  Drained d = drain_until(c0, exp.bytes, 4096);
  // Fewer than 4096 events means the ring cannot have filled, so the replay checks below would
  // mean nothing.
  if (d.chunks < 4096) broker_fault("the ring did not fill");
  // The ring holds the stream's last d.held bytes.
  const std::string& stream = w.delivered(mib);
  if (stream.size() != exp.bytes || d.held > stream.size()) broker_fault("the drained stream is not the file");
  // The replay must equal the last d.held bytes of the delivered stream.
  const std::string_view tail = std::string_view(stream).substr(stream.size() - d.held);
  QelClient c1;
  // This thread's CPU is read around the replay, so decoding and comparing are counted on the
  // client's side.
  const double cpu0 = thread_cpu_fine();
  const auto t0 = Clk::now();
  // A second client subscribes as controller from seq 0, asking for everything the ring still
  // holds.
  subscribe(c1, sid, AttachIntent::Control, 0);
  Replay r;
  std::optional<std::uint64_t> next;
  Clk::time_point t_first;
  std::uint64_t first_bytes = 0;
  QelClient::Event ev;
  while (c1.next(ev, 20000)) {
    if (ev.kind != "output") continue;
    // The first output event fixes the first-frame time; its bytes are left out of stream_mb_s.
    if (!next) {
      t_first = Clk::now();
      r.first_ms = Seconds(t_first - t0).count() * 1e3;
      first_bytes = ev.data.size();
    }
    // The replay must have consecutive seq numbers.
    if (next && ev.seq != *next) r.sound = false;
    next = ev.seq + 1;
    // The bounds are checked before memcmp, so a replay longer than the tail is marked unsound
    // without reading past it.
    if (r.bytes > tail.size() || ev.data.size() > tail.size() - r.bytes ||
        std::memcmp(ev.data.data(), tail.data() + r.bytes, ev.data.size()) != 0) {
      r.sound = false;
    }
    r.bytes += ev.data.size();
    ++r.frames;
    // The replay ends at the last seq the controller drained, even if the stream ran on.
    if (ev.seq == d.last_seq) break;
  }
  r.mb_s = double(r.bytes) / since(t0) / 1e6;
  // The rate after the first frame: bytes after it over the time since it arrived.
  r.stream_mb_s = double(r.bytes - first_bytes) / since(t_first) / 1e6;
  r.client_cpu_ms = (thread_cpu_fine() - cpu0) * 1e3;
  // Exactly 4096 frames, and exactly the bytes the ring should hold.
  if (r.frames != 4096 || r.bytes != d.held) r.sound = false;
  kill_session(sid);
  return r;
}

struct Memory {
  // Growth over the empty broker's RSS: for one session, and the mean per session across 100.
  double idle1_kib = 0, idle100_kib = 0;  // RSS growth per session
};

// A broker holding one full ring: its RSS, its RSS before the session, and
// the bytes the ring holds.
struct RingMemory {
  // RSS with the ring full, RSS before the session, and the bytes held, all in MiB.
  double rss_mib = 0, empty_mib = 0, held_mib = 0;
  std::uint64_t chunks = 0;
};

// A 300 ms pause before reading RSS, so that pending work of the server shows in the figure.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

Memory qel_memory(const std::string& self) {
  Memory m;
  {
    // A separate broker, so the main broker's earlier sessions and buffers do not count.
    BrokerProc b = start_broker(self, "qel-bench-mem-idle.sock");
    QelClient::name() = b.name;
    { QelClient warm; }
    settle();
    const double base = double(proc_rss_kib(b.pid));
    std::vector<std::unique_ptr<QelClient>> cs;
    // Each session keeps its spawning client open in cs until the end, so every session has a
    // controller.
    auto one = [&] {
      cs.push_back(std::make_unique<QelClient>());
      spawn_session(*cs.back(), "exec cat");
    };
    one();
    settle();
    m.idle1_kib = double(proc_rss_kib(b.pid)) - base;
    for (int i = 1; i < 100; ++i) one();
    settle();
    // Total growth over the baseline, divided by 100.
    m.idle100_kib = (double(proc_rss_kib(b.pid)) - base) / 100;
    // The clients close before the broker is killed.
    cs.clear();
    stop_broker(b);
  }
  return m;
}

RingMemory qel_ring_memory(Work& w, const std::string& self, const std::string& script, std::uint64_t bytes) {
  // A fresh broker each call, with a socket name unique within the run.
  BrokerProc b = start_broker(self, fmt::format("qel-bench-mem-{}.sock", w.fresh("r").filename().string()));
  QelClient::name() = b.name;
  auto fifo = w.fifo();
  QelClient c;
  settle();
  RingMemory m;
  // The baseline is taken with one client connected and no session.
  m.empty_mib = double(proc_rss_kib(b.pid)) / 1024;
  // The script runs only after release, so the baseline and the spawn are both done before any
  // output.
  spawn_session(c, fmt::format("read _ < {}; {}", fifo.string(), script));
  release(fifo);
  Drained d = drain_until(c, bytes, 4096);
  settle();
  m.rss_mib = double(proc_rss_kib(b.pid)) / 1024;
  m.held_mib = double(d.held) / double(kMiB);
  // At most 4096 events, the count the ring holds.
  m.chunks = std::min<std::uint64_t>(d.chunks, 4096);
  stop_broker(b);
  return m;
}

// The ring full of the 32 MiB file's chunks, and full of one-line chunks,
// where per-entry overhead shows.
RingMemory qel_full_ring(Work& w, const std::string& self) {
  // The 32 MiB payload followed by a sleep; the ring is filled with the file's chunks.
  return qel_ring_memory(w, self, fmt::format("cat {}; exec sleep 600", w.payload(32).string()), w.expected(32).bytes);
}
RingMemory qel_small_ring(Work& w, const std::string& self) {
  std::uint64_t bytes = 0;
  // The bytes of "0\r\n" through "5999\r\n": 10*3 + 90*4 + 900*5 + 5000*6 = 34890.
  for (int i = 0; i < 6000; ++i) bytes += fmt::format("{}\r\n", i).size();
  // 6000 short lines, more than the 4096 events drain_until keeps, so the ring fills with small
  // chunks.
  return qel_ring_memory(w, self, "i=0; while [ $i -lt 6000 ]; do echo $i; i=$((i+1)); done; exec sleep 600", bytes);
}

struct Stall {
  double mb_s = 0;
  double rss_growth_mib = 0;
  bool told = false;
  bool sound = false;
};

Stall qel_stall(Work& w, const BrokerProc& b, std::uint64_t mib) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  QelClient c0, stuck;
  const std::uint64_t sid = spawn_session(c0, cat_child(fifo, file, w.fresh("done")));
  // The stuck viewer subscribes and reads nothing until the controller has the whole stream.
  subscribe(stuck, sid, AttachIntent::Viewer);
  // The RSS baseline is taken with both clients attached and before any output.
  const double rss0 = double(proc_rss_kib(b.pid));
  ClientView v;
  const auto t0 = release(fifo);
  // The controller reads the whole stream with sha256; its rate shows whether the stuck viewer
  // slows it down.
  read_qel(c0, exp, false, v);
  Stall s;
  // Bytes over the time from release to the controller's last expected byte.
  s.mb_s = double(exp.bytes) / Seconds(v.done - t0).count() / 1e6;
  s.rss_growth_mib = (double(proc_rss_kib(b.pid)) - rss0) / 1024;
  s.sound = v.sound;
  QelClient::Event ev;
  // Only afterwards does the stuck viewer read: through any buffered output, and up to 3 s per
  // event, looking for the eviction notice.
  while (stuck.next(ev, 3000)) {
    if (ev.kind == "viewer_evicted") {
      s.told = true;
      break;
    }
  }
  kill_session(sid);
  return s;
}

std::uint64_t sum_rss_kib(const std::vector<pid_t>& pids) {
  std::uint64_t t = 0;
  // The sum of each pid's RSS; a pid already gone adds 0.
  for (auto p : pids) t += proc_rss_kib(p);
  return t;
}

// tmux and dtach: server RSS for 1 and 100 idle sessions.
std::pair<double, double> tmux_idle(Work& w) {
  Tmux t = tmux_start(w, "i0", "exec cat");
  settle();
  // The whole server's RSS with one session, not growth over an empty server.
  const double one = double(proc_rss_kib(t.server));
  for (int i = 1; i < 100; ++i) {
    // Each further session runs in the same server.
    wait_proc(spawn_proc(t.cmd({"new-session", "-d", "-s", fmt::format("i{}", i), "-x", "80", "-y", "24", "exec cat"}),
                         false, false).pid);
  }
  settle();
  const double hundred = double(proc_rss_kib(t.server));
  tmux_stop(t);
  // The first value is the whole RSS with one session, the second the whole RSS with 100 divided
  // by 100.
  return {one, hundred / 100};
}

std::pair<double, double> dtach_idle(Work& w) {
  std::vector<pid_t> masters;
  auto one = [&] {
    auto sock = w.fresh("dtach.sock");
    // Each session has its own master process, so RSS is summed over all of them.
    masters.push_back(spawn_proc(dtach_master(sock, "exec cat"), false, false).pid);
    // Waits for each socket, so every master is up before the RSS is read.
    wait_file(sock, 10);
  };
  one();
  settle();
  const double first = double(sum_rss_kib(masters));
  for (int i = 1; i < 100; ++i) one();
  settle();
  const double hundred = double(sum_rss_kib(masters));
  for (auto p : masters) {
    ::kill(p, SIGTERM);
    wait_proc(p);
  }
  return {first, hundred / 100};
}

// A private socket folder and data folder for this run, removed at the end.
struct TempHome {
  fs::path dir;
  TempHome() {
    // mkdtemp replaces XXXXXX with a unique name and creates the folder owner-only.
    std::string tmpl = (fs::temp_directory_path() / "qel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
    fs::create_directory(dir / "home");
    fs::create_directory(dir / "run");
    fs::create_directory(dir / "work");
    // The run folder is owner-only. QEL_HOME and XDG_RUNTIME_DIR are then pointed into this
    // folder, and every child spawned afterwards inherits them.
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("QEL_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    // Removes the whole folder, ignoring errors.
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The --serve form, with exactly its socket name, is handled before option parsing, so
  // start_broker's children never reach the benchmark itself.
  if (argc == 3 && std::string_view(argv[1]) == "--serve") serve_main(argv[2]);
  Options o = parse_options(argc, argv);
  if (sodium_init() < 0) die("sodium_init");
  ::signal(SIGPIPE, SIG_IGN);
  // A tool missing from PATH is dropped from the peers, so its columns print "-" and it is
  // skipped.
  for (const char* tool : {"dtach", "tmux"}) {
    if (o.peers.contains(tool) && !on_path(tool)) {
      std::printf("%s not found: skipped\n", tool);
      o.peers.erase(tool);
    }
  }
  // The path of this executable, which start_broker runs as the --serve child.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Created before any broker, so the broker inherits the private folders.
  TempHome home;
  Work w(home.dir / "work");
  std::vector<std::string> peers;
  // Columns in a fixed order, whatever order --peers gave.
  for (const char* p : {"raw", "qel", "dtach", "tmux"}) {
    if (o.peers.contains(p)) peers.push_back(p);
  }
  const bool qel = o.peers.contains("qel");
  BrokerProc b;
  if (qel) {
    // The socket name includes this process's pid.
    b = start_broker(self, fmt::format("qel-bench-{}.sock", ::getpid()));
    std::printf("broker pid %d\n", b.pid);
  }
  std::printf("machine: %ld cpus; %d repetitions; peers:", sysconf(_SC_NPROCESSORS_ONLN), o.reps);
  for (auto& p : peers) std::printf(" %s", p.c_str());
  std::printf("\n");
  // Prepare the files before anything is timed.
  for (auto mib : o.t1_mib) w.expected(mib);
  w.expected(o.f1_mib);
  // 16 MiB for the flood and 32 MiB for the replay and full ring.
  w.expected(16);
  w.expected(32);

  Table t;
  // MB/s is the expected byte count over the run's time; a bad stream is also reported, as a fault
  // for the broker or a loss for other peers.
  auto stream_rows = [&](const std::string& tag, const std::string& peer, const StreamRun& r, std::uint64_t bytes) {
    t.add(tag + " MB/s", "MB/s", peer, double(bytes) / r.seconds / 1e6);
    if (!r.sound) t.unsound(tag, peer, r.note);
  };
  for (int rep = 0; rep < o.reps; ++rep) {
    std::printf("-- repetition %d of %d\n", rep + 1, o.reps);
    std::fflush(stdout);
    // Peers in a different order every repetition.
    std::vector<std::string> order = peers;
    // Rotated by the repetition number. With four peers, repetition 2 runs qel, dtach, tmux, raw.
    std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
    // Set on each repetition, since the mem scenario switches the name to its own brokers.
    if (qel) QelClient::name() = b.name;
    if (o.wants("t1")) {
      for (auto mib : o.t1_mib) {
        const auto& exp = w.expected(mib);
        const std::string tag = fmt::format("T1 {} MiB", mib);
        for (auto& p : order) {
          StreamRun r;
          if (p == "raw") r = raw_stream(w, mib, true);
          if (p == "qel") r = qel_stream(w, b, mib, 0, true, false);
          if (p == "dtach") r = dtach_stream(w, mib, 1, false);
          if (p == "tmux") r = tmux_stream(w, mib, 1, false);
          stream_rows(tag, p, r, exp.bytes);
          // T2 for the servers comes from this T1 run. Raw's T2 comes from its count-only T3 run,
          // where hashing is not counted.
          if (p != "raw") t.add(fmt::format("T2 {} MiB server CPU", mib), "s/GB", p, r.server_cpu / (double(exp.bytes) / 1e9));
        }
      }
    }
    // T3 also runs when only t1 is wanted, because raw's T2 figure is taken from it.
    if (o.wants("t3") || o.wants("t1")) {
      const std::uint64_t mib = o.t1_mib.front();
      const auto& exp = w.expected(mib);
      for (auto& p : order) {
        StreamRun r;
        if (p == "raw") r = raw_stream(w, mib, false);
        if (p == "qel") r = qel_stream(w, b, mib, 0, false, false);
        if (p == "dtach") r = dtach_stream(w, mib, 0, false);
        if (p == "tmux") r = tmux_stream(w, mib, 0, false);
        stream_rows(fmt::format("T3 ingest {} MiB", mib), p, r, exp.bytes);
        if (p == "raw") t.add(fmt::format("T2 {} MiB server CPU", mib), "s/GB", p, r.server_cpu / (double(exp.bytes) / 1e9));
      }
    }
    if (o.wants("f1")) {
      const auto& exp = w.expected(o.f1_mib);
      for (int n : o.f1_viewers) {
        for (auto& p : order) {
          StreamRun r;
          // n clients: the spawning controller and n - 1 viewers.
          if (p == "qel") r = qel_stream(w, b, o.f1_mib, n - 1, true, true);
          else if (p == "dtach") r = dtach_stream(w, o.f1_mib, n, true);
          else if (p == "tmux") r = tmux_stream(w, o.f1_mib, n, true);
          else continue;
          const std::string tag = fmt::format("F1 {} viewers", n);
          t.add(tag + " last", "s", p, r.seconds);
          // Every client gets the full stream, so aggregate = bytes * clients / seconds. Example:
          // 16 MiB delivers 16995101 bytes; 8 clients in 2 s give about 68 MB/s.
          t.add(tag + " aggregate", "MB/s", p, double(exp.bytes) * double(r.per_client.size()) / r.seconds / 1e6);
          t.add(tag + " server CPU", "s", p, r.server_cpu);
          if (!r.sound) t.unsound(tag, p, r.note);
        }
      }
    }
    if (o.wants("l1")) {
      for (auto& p : order) {
        Latencies l;
        if (p == "raw") l = raw_echo(w, o.l1_trips);
        if (p == "qel") l = qel_echo(w, o.l1_trips);
        if (p == "dtach") l = dtach_echo(w, o.l1_trips);
        if (p == "tmux") l = tmux_echo(w, o.l1_trips);
        // A lost echo is a fault only for the broker; for any other peer it is a reported loss.
        if (!l.lost.empty()) {
          if (p == "qel") t.fault("L1 qel: " + l.lost);
          else t.loss("L1 echo", p, " " + l.lost);
        }
        // A peer with no samples adds no row values for this repetition.
        if (l.us.empty()) continue;
        t.add("L1 echo p50", "us", p, l.pct(0.5));
        t.add("L1 echo p99", "us", p, l.pct(0.99));
      }
    }
    if (qel && o.wants("flood")) {
      // Half the L1 trips.
      Latencies l = qel_echo_flooded(w, o.l1_trips / 2);
      if (!l.lost.empty()) t.fault("echo under flood: " + l.lost);
      t.add("echo under flood p50", "us", "qel", l.pct(0.5));
      t.add("echo under flood p99", "us", "qel", l.pct(0.99));
    }
    if (qel && o.wants("r1")) {
      Replay r = qel_replay(w);
      t.add("R1 replay of a full ring", "MB/s", "qel", r.mb_s);
      t.add("R1 first replayed frame", "ms", "qel", r.first_ms);
      t.add("R1 after the first frame", "MB/s", "qel", r.stream_mb_s);
      // The ring's bytes depend on the pty's chunk sizes (larger on a busy
      // machine); the client's CPU shows whether it, not the broker, bounds.
      t.add("R1 ring bytes", "MB", "qel", double(r.bytes) / 1e6);
      t.add("R1 client CPU", "ms", "qel", r.client_cpu_ms);
      if (!r.sound) t.fault("R1: the replay was not the ring's 4096 chunks in order, byte for byte");
    }
    // The ring's figures vary with the pty's chunk sizes: every repetition.
    if (qel && o.wants("mem")) {
      RingMemory f = qel_full_ring(w, self);
      t.add("M2 full ring: RSS", "MiB", "qel", f.rss_mib);
      t.add("M2 full ring: empty broker RSS", "MiB", "qel", f.empty_mib);
      t.add("M2 full ring: held", "MiB", "qel", f.held_mib);
      // Bytes held over the events held.
      t.add("M2 full ring: mean chunk", "B", "qel", f.held_mib * double(kMiB) / double(f.chunks));
      t.add("M2 growth / held", "x", "qel", (f.rss_mib - f.empty_mib) / f.held_mib);
      // RSS over a model of 1.15 times the held bytes plus 8 MiB; a value above 1 means more
      // memory than the model allows.
      t.add("M2 RSS / (1.15 held + 8 MiB)", "x", "qel", f.rss_mib / (1.15 * f.held_mib + 8));
      RingMemory s = qel_small_ring(w, self);
      t.add("M2 small chunks: RSS growth", "MiB", "qel", s.rss_mib - s.empty_mib);
      t.add("M2 small chunks: held", "MiB", "qel", s.held_mib);
      // The ring memory runs switched the client name, so it is reset to the main broker.
      QelClient::name() = b.name;
    }
    if (o.wants("many")) {
      const auto& exp = w.expected(o.f1_mib);
      for (int n : o.many_sessions) {
        for (auto& p : order) {
          ManyRun r;
          if (p == "raw") r = raw_many(w, o.f1_mib, n);
          else if (p == "qel") r = qel_many(w, b, o.f1_mib, n);
          else if (p == "dtach") r = dtach_many(w, o.f1_mib, n);
          else continue;
          // Total gigabytes delivered: every session carries the full F1 stream.
          const double gb = double(exp.bytes) * n / 1e9;
          const std::string tag = fmt::format("N{} sessions", n);
          // MB/s is gigabytes * 1e3 over seconds.
          t.add(tag + " aggregate", "MB/s", p, gb * 1e3 / r.seconds);
          t.add(tag + " server CPU", "s/GB", p, r.server_cpu / gb);
          // The broker's CPU over all output events taken by every client, in microseconds.
          if (p == "qel" && r.chunks > 0) t.add(tag + " broker CPU/chunk", "us", p, r.server_cpu / double(r.chunks) * 1e6);
          if (!r.sound) t.unsound(tag, p, r.note);
        }
      }
    }
    if (qel && o.wants("stall")) {
      // Uses the first T1 size.
      Stall s = qel_stall(w, b, o.t1_mib.front());
      t.add("stall: controller next to it", "MB/s", "qel", s.mb_s);
      t.add("stall: broker RSS growth", "MiB", "qel", s.rss_growth_mib);
      t.add("stall: viewer told evicted", "yes=1", "qel", s.told ? 1 : 0);
      if (!s.sound) t.fault("stall: the controller lost bytes");
    }
  }
  // Idle sessions once: their figures do not vary between repetitions.
  if (o.wants("mem")) {
    if (qel) {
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
  // Stopped before the table is printed.
  if (qel) stop_broker(b);
  t.print(peers);
  std::printf("(tmux and dtach idle figures are whole server RSS; the broker's are growth over its empty RSS)\n");
  if (!t.faults.empty()) {
    std::printf("FAULTS:\n");
    for (auto& f : t.faults) std::printf("  %s\n", f.c_str());
  }
  // Status 1 when any broker fault was recorded. A compared tool's losses never change the status.
  return t.faults.empty() ? 0 : 1;
}
