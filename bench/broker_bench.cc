// Output-path throughput: a child writes base64 text into a 24x80 terminal.
// "raw" reads the terminal's master side straight; "e2e" runs the same child
// in a session of a broker (its own process, private socket folder and data
// folder) and counts what one client receives as "output" events over the
// real socket. Both runs hash the bytes they see, so a lost, doubled or
// reordered chunk shows even when the sequence numbers look right.
//
//   broker_bench [--bytes N[K|M|G]] [--mode raw|e2e|both|encode] [--repeat R]
//   QEL_BENCH_BYTES=N sets the size too; default 256 MiB fed to base64.
// "encode" times only what the broker does per 8192-byte chunk (the "output"
// event built and framed) and what a client does to undo it, with no
// terminal or socket: the CPU bound of the output path.
// With --repeat the runs alternate and the best of each kind is compared,
// which is what survives a machine shared with other work. Broker CPU is
// read from /proc/<pid>/stat of its process (its own threads only; the
// workload it reaps is shown apart). Exit status 1 on any gap, duplicate or
// byte difference.
//
// Profile: perf record -e cpu-clock -g -- broker_bench --bytes 32M --mode e2e
// (children are followed; perf report --sort pid splits reader and writer
// threads), or valgrind --tool=callgrind broker_bench --bytes 4M --mode encode.

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/records.h"
#include "daemon/transport.h"
#include "platform/pty.h"
#include "platform/spawn.h"

#if __has_include("daemon/broker.h")
#include "daemon/broker.h"
#define QEL_BENCH_HAS_BROKER 1
#endif

namespace {

using namespace qel;
using Seconds = std::chrono::duration<double>;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kDefaultBytes = 256ull << 20;  // fed to base64
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
constexpr std::size_t kReadBytes = 8192;  // the broker reader's chunk size
// After "exit" (which may overtake queued output) wait this long for the rest.
constexpr int kTailIdleMs = 2000;

struct Options {
  std::uint64_t bytes = kDefaultBytes;
  bool raw = true;
  bool e2e = true;
  bool encode = false;  // only the per-chunk encode and decode, no terminal
  int repeat = 1;  // raw and e2e alternate; the best of each is compared
};

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t mul = 1;
  switch (s.back()) {
    case 'K': case 'k': mul = 1ull << 10; break;
    case 'M': case 'm': mul = 1ull << 20; break;
    case 'G': case 'g': mul = 1ull << 30; break;
    default: break;
  }
  if (mul != 1) s.remove_suffix(1);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v * mul;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: broker_bench [--bytes N[K|M|G]] [--mode raw|e2e|both|encode] [--repeat R]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QEL_BENCH_BYTES")) {
    auto v = parse_size(env);
    if (!v) usage();
    o.bytes = *v;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      auto v = parse_size(argv[++i]);
      if (!v) usage();
      o.bytes = *v;
    } else if (a == "--mode" && i + 1 < argc) {
      std::string_view m = argv[++i];
      o.raw = m == "raw" || m == "both";
      o.e2e = m == "e2e" || m == "both";
      o.encode = m == "encode";
      if (!o.raw && !o.e2e && !o.encode) usage();
    } else if (a == "--repeat" && i + 1 < argc) {
      auto v = parse_size(argv[++i]);
      if (!v || *v == 0 || *v > 100) usage();
      o.repeat = int(*v);
    } else {
      usage();
    }
  }
  return o;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "broker_bench: %s\n", what.c_str());
  std::exit(1);
}

// The child: N zero bytes through base64, lines of 76 characters.
std::string child_script(std::uint64_t bytes) { return fmt::format("head -c {} /dev/zero | base64", bytes); }

// What the terminal delivers: base64 text, each "\n" turned into "\r\n".
std::uint64_t expected_terminal_bytes(std::uint64_t bytes) {
  const std::uint64_t text = (bytes + 2) / 3 * 4;
  const std::uint64_t lines = (text + 75) / 76;
  return text + 2 * lines;
}

// Running BLAKE2b of a byte stream, as a short hex text.
class StreamHash {
 public:
  StreamHash() { crypto_generichash_init(&st_, nullptr, 0, kLen); }
  void add(const void* p, std::size_t n) {
    crypto_generichash_update(&st_, static_cast<const unsigned char*>(p), n);
  }
  std::string hex() {
    std::array<unsigned char, kLen> out{};
    crypto_generichash_final(&st_, out.data(), out.size());
    std::string s;
    for (unsigned char c : out) s += fmt::format("{:02x}", c);
    return s;
  }

 private:
  static constexpr std::size_t kLen = 16;
  crypto_generichash_state st_{};
};

double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct ProcCpu {
  double self = 0;      // user + sys of every thread of the process
  double children = 0;  // user + sys of its reaped children
};

// Fields 14-17 of /proc/<pid>/stat: utime, stime, cutime, cstime.
std::optional<ProcCpu> proc_cpu(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() < 15) return std::nullopt;
  const double hz = double(sysconf(_SC_CLK_TCK));
  auto at = [&](int field) { return double(std::stoull(fields[std::size_t(field - 3)])) / hz; };
  return ProcCpu{at(14) + at(15), at(16) + at(17)};
}

struct RunResult {
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string hash;
  double mb_per_s() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
};

// ---- per-chunk encode and decode ----

void run_encode(const Options& o) {
  // The text the terminal delivers, cut into reader-sized chunks.
  std::string text;
  while (text.size() < kReadBytes) text += std::string(76, 'A') + "\r\n";
  const auto chunk = std::as_bytes(std::span(text.data(), kReadBytes));
  const std::uint64_t chunks = std::max<std::uint64_t>(1, expected_terminal_bytes(o.bytes) / kReadBytes);

  std::vector<std::string> frames;
  frames.reserve(std::min<std::uint64_t>(chunks, 4096));
  // CPU time of this thread, not wall time: the machine may be shared.
  double t0 = thread_cpu_seconds();
  std::size_t frame_bytes = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    auto frame = codec::encode_frame(msg::output_envelope(1, i, chunk));
    if (!frame) die("encode_frame");
    frame_bytes = frame->size();
    if (frames.size() < 4096) frames.push_back(std::move(*frame));
  }
  const double enc = thread_cpu_seconds() - t0;

  t0 = thread_cpu_seconds();
  std::uint64_t decoded = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::string& f = frames[i % frames.size()];
    auto env = codec::decode_body(std::string_view(f).substr(4));
    if (!env) die("decode_body");
    auto bytes = b64::decode(env->payload.at("data_b64").get_ref<const std::string&>());
    if (!bytes) die("b64");
    decoded += bytes->size();
  }
  const double dec = thread_cpu_seconds() - t0;
  const double mb = double(chunks * kReadBytes) / 1e6;
  std::printf("encode: %llu chunks of %zu bytes (frame %zu bytes): broker side %.1f MB/s of cpu (%.2f us/chunk), "
              "client side %.1f MB/s of cpu (%.2f us/chunk)\n",
              (unsigned long long)chunks, kReadBytes, frame_bytes, mb / enc, enc * 1e6 / double(chunks), mb / dec,
              dec * 1e6 / double(chunks));
  if (decoded != chunks * kReadBytes) die("decode lost bytes");
}

// ---- raw terminal ----

RunResult run_raw(const Options& o) {
  auto pty = platform::open_pty({kRows, kCols, 0, 0});
  if (!pty) die("open_pty: " + pty.error().text);
  auto reader = pty->master.clone_reader();
  if (!reader) die("clone_reader: " + reader.error().text);
  platform::Command cmd("/bin/sh");
  cmd.arg("-c").arg(child_script(o.bytes));

  const double cpu0 = thread_cpu_seconds();
  const SteadyTime t0 = std::chrono::steady_clock::now();
  auto child = pty->slave.spawn(cmd);
  if (!child) die("spawn: " + child.error().text);
  { platform::PtySlave drop = std::move(pty->slave); }  // only the child holds it now

  RunResult r;
  StreamHash hash;
  std::array<std::byte, kReadBytes> buf;
  for (;;) {
    auto got = reader->read(buf);
    if (!got) die("pty read: " + got.error().text);
    if (*got == 0) break;
    hash.add(buf.data(), *got);
    r.bytes += *got;
  }
  r.seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - cpu0;
  if (auto st = child->wait(); !st || !st->success()) die("raw child failed");
  r.hash = hash.hex();
  std::printf("raw   : %llu bytes in %.3f s = %.1f MB/s (reader cpu %.2f s)\n", (unsigned long long)r.bytes,
              r.seconds, r.mb_per_s(), cpu);
  return r;
}

// ---- broker end to end ----

#ifdef QEL_BENCH_HAS_BROKER

// Runs in the forked broker process; never returns.
[[noreturn]] void broker_main(const std::string& name, int ready_fd) {
  auto broker = Broker::bind(name);
  if (!broker) {
    std::fprintf(stderr, "broker_bench: bind: %s\n", broker.error().text.c_str());
    _exit(1);
  }
  const char ok = 1;
  (void)!::write(ready_fd, &ok, 1);
  ::close(ready_fd);
  auto served = Broker::serve(*broker);
  (void)served;
  _exit(1);
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

struct E2eResult {
  RunResult run;
  std::uint64_t frames = 0;
  std::uint64_t gaps = 0;        // jumps forward in seq
  std::uint64_t missing = 0;     // chunks skipped by those jumps
  std::uint64_t duplicates = 0;  // seq below the next expected
  std::uint64_t after_exit = 0;  // output frames that arrived after "exit"
  double broker_cpu = 0;
  double child_cpu = 0;  // the workload (sh, head, base64), reaped by the broker
  double client_cpu = 0;
  std::size_t max_chunk = 0;
};

struct BrokerProcess {
  pid_t pid = -1;
  std::string name;
};

// Forks the broker process and waits until it listens.
BrokerProcess start_broker() {
  BrokerProcess b{-1, fmt::format("qel-bench-{}.sock", ::getpid())};
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  b.pid = ::fork();
  if (b.pid < 0) die("fork");
  if (b.pid == 0) {
    ::close(ready[0]);
    broker_main(b.name, ready[1]);
  }
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) die("the broker did not come up");
  ::close(ready[0]);
  std::fprintf(stderr, "broker pid %d on %s\n", b.pid, b.name.c_str());
  return b;
}

E2eResult run_e2e(const Options& o, const BrokerProcess& broker) {
  const std::string& name = broker.name;
  const pid_t broker_pid = broker.pid;
  auto stream = transport::connect(name);
  if (!stream) die("connect: " + stream.error().text);
  if (auto r = transport::send_hello(*stream, Role::Brain); !r) die("hello: " + r.error().text);

  SpawnReq spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", child_script(o.bytes)};
  spawn.rows = kRows;
  spawn.cols = kCols;

  auto before = proc_cpu(broker_pid);
  if (!before) die("cannot read the broker's /proc stat");
  const ProcCpu cpu_before = *before;
  E2eResult e;
  StreamHash hash;
  const double cpu0 = thread_cpu_seconds();
  const SteadyTime t0 = std::chrono::steady_clock::now();
  if (auto r = codec::write_frame(*stream, msg::envelope(spawn)); !r) die("spawn: " + r.error().text);

  std::optional<std::uint64_t> session;
  std::uint64_t next_seq = 0;
  bool exited = false;
  const std::uint64_t expected = expected_terminal_bytes(o.bytes);
  SteadyTime last_output = t0;
  for (;;) {
    if (exited && (e.run.bytes >= expected || !wait_readable(stream->fd(), kTailIdleMs))) break;
    auto env = codec::read_frame(*stream);
    if (!env) die("read: " + env.error().text);
    if (env->kind == "output") {
      const auto& p = env->payload;
      const std::uint64_t seq = p.at("seq").get<std::uint64_t>();
      auto bytes = b64::decode(p.at("data_b64").get_ref<const std::string&>());
      if (!bytes) die("data_b64: " + bytes.error());
      if (seq > next_seq) {
        ++e.gaps;
        e.missing += seq - next_seq;
        std::fprintf(stderr, "gap: expected seq %llu, got %llu\n", (unsigned long long)next_seq,
                     (unsigned long long)seq);
      } else if (seq < next_seq) {
        ++e.duplicates;
        continue;
      }
      next_seq = seq + 1;
      hash.add(bytes->data(), bytes->size());
      e.run.bytes += bytes->size();
      e.max_chunk = std::max(e.max_chunk, bytes->size());
      ++e.frames;
      if (exited) ++e.after_exit;
      last_output = std::chrono::steady_clock::now();
    } else if (env->kind == "spawned") {
      session = env->payload.at("session_id").get<std::uint64_t>();
    } else if (env->kind == "exit") {
      exited = true;
      last_output = std::max(last_output, std::chrono::steady_clock::now());
    } else if (env->kind == "error") {
      die("error event: " + env->payload.dump());
    }
  }
  // The run ends at the last byte delivered (the tail wait is not counted).
  e.run.seconds = Seconds(last_output - t0).count();
  e.client_cpu = thread_cpu_seconds() - cpu0;
  e.run.hash = hash.hex();
  if (!session) die("no \"spawned\" reply");

  auto cpu = proc_cpu(broker_pid);
  if (!cpu) die("cannot read the broker's /proc stat");
  e.broker_cpu = cpu->self - cpu_before.self;
  e.child_cpu = cpu->children - cpu_before.children;

  std::printf("e2e   : %llu bytes in %.3f s = %.1f MB/s; %llu frames (largest chunk %zu), %llu after exit\n",
              (unsigned long long)e.run.bytes, e.run.seconds, e.run.mb_per_s(), (unsigned long long)e.frames,
              e.max_chunk, (unsigned long long)e.after_exit);
  std::printf("        seq gaps %llu (missing chunks %llu), duplicates %llu\n", (unsigned long long)e.gaps,
              (unsigned long long)e.missing, (unsigned long long)e.duplicates);
  std::printf("        cpu: broker %.2f s (%.1f%% of one core), client %.2f s, workload %.2f s\n", e.broker_cpu,
              e.run.seconds > 0 ? 100.0 * e.broker_cpu / e.run.seconds : 0.0, e.client_cpu, e.child_cpu);
  return e;
}

#endif

// A private socket folder and data folder for this run, removed at the end.
struct TempHome {
  std::filesystem::path dir;
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
    std::filesystem::create_directory(dir / "home");
    std::filesystem::create_directory(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    ::setenv("QEL_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (sodium_init() < 0) die("sodium_init");
  ::signal(SIGPIPE, SIG_IGN);
  TempHome home;
  std::printf("machine: %ld cpus online; payload %llu bytes into base64 -> %llu terminal bytes expected\n",
              sysconf(_SC_NPROCESSORS_ONLN), (unsigned long long)o.bytes,
              (unsigned long long)expected_terminal_bytes(o.bytes));

  if (o.encode) {
    for (int i = 0; i < o.repeat; ++i) run_encode(o);
    return 0;
  }
#ifdef QEL_BENCH_HAS_BROKER
  // Forked before this process starts any thread; idle during the raw runs.
  std::optional<BrokerProcess> broker;
  if (o.e2e) broker = start_broker();
  std::optional<E2eResult> best_e2e;
#endif
  std::optional<RunResult> best_raw;
  bool sound = true;
  for (int i = 0; i < o.repeat; ++i) {
    if (o.repeat > 1) std::printf("-- run %d of %d\n", i + 1, o.repeat);
    if (o.raw) {
      RunResult r = run_raw(o);
      sound = sound && r.bytes == expected_terminal_bytes(o.bytes);
      if (best_raw && r.hash != best_raw->hash) sound = false;
      if (!best_raw || r.mb_per_s() > best_raw->mb_per_s()) best_raw = r;
    }
#ifdef QEL_BENCH_HAS_BROKER
    if (o.e2e) {
      E2eResult e = run_e2e(o, *broker);
      sound = sound && e.gaps == 0 && e.duplicates == 0 && e.run.bytes == expected_terminal_bytes(o.bytes);
      if (best_raw && e.run.hash != best_raw->hash) sound = false;
      if (!best_e2e || e.run.mb_per_s() > best_e2e->run.mb_per_s()) best_e2e = e;
    }
#endif
  }
#ifdef QEL_BENCH_HAS_BROKER
  if (broker) {
    ::kill(broker->pid, SIGKILL);
    int status = 0;
    ::waitpid(broker->pid, &status, 0);
  }
  if (best_raw && best_e2e) {
    std::printf("best  : raw %.1f MB/s, e2e %.1f MB/s, ratio e2e/raw = %.2f (target >= 0.80); "
                "broker cpu %.2f s for %.1f MB\n",
                best_raw->mb_per_s(), best_e2e->run.mb_per_s(), best_e2e->run.mb_per_s() / best_raw->mb_per_s(),
                best_e2e->broker_cpu, double(best_e2e->run.bytes) / 1e6);
  }
#else
  if (o.e2e) std::fprintf(stderr, "broker_bench: built without daemon/broker.h; only --mode raw runs\n");
  sound = sound && !o.e2e;
#endif
  std::printf("result: %s\n", sound ? "ok (no gap, no duplicate, bytes identical across runs)" : "FAULT (see above)");
  return sound ? 0 : 1;
}
