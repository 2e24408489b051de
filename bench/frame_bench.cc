// Frame parsing under hostile shapes: the CPU one large JSON object costs,
// and the memory a broker holds while many connections send maximum frames
// of numbers at once.
//
//   frame_bench keys [N]      decode time of one frame whose payload is an
//                             object of N keys (default 200000), then of an
//                             object of keys filling a whole frame (16 MiB)
//   frame_bench keys N --no-full   the N-key object only
//   frame_bench parse         one maximum frame of numbers decoded in this
//                             process: time, RSS with the envelope, after it
//   frame_bench b64 [KiB [N]] base64 of chunks of KiB (default 4): encode
//                             and decode speed, best of N runs (default 7)
//   frame_bench memory [C [S]] a broker in a child process; C clients
//                             (default 16) send a hello and then one maximum
//                             frame of numbers each, all at once; prints the
//                             broker's peak RSS (VmHWM) and its RSS once
//                             every client has had its answer (and S
//                             seconds more, default 3)
//   frame_bench big [MiB [N]] a broker without a network host in a child
//                             process; this process sends N (default 16)
//                             "net-stream-send" frames, then N "input"
//                             frames (to a session that does not exist),
//                             each of MiB (default 8) of base64 text, one
//                             at a time, each answered (an "error": "net
//                             disabled" after the decode, and "no such
//                             session" after the decode); frames are built
//                             before the clock starts. Each kind on a new
//                             connection; MB/s of frame bytes of its first
//                             frame, the slowest (min), the median and all
//                             together, and the broker's CPU per frame
//
// Run by hand; figures go into the commit messages. A bad argument is
// refused with a message and exit status 2. Usage: kUsage below, which
// --help prints.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_args.h"
#include "cleanup.h"
#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/net_records.h"
#include "daemon/records.h"
#include "daemon/transport.h"

namespace {

using namespace qel;
using Clk = std::chrono::steady_clock;

constexpr std::string_view kProg = "frame_bench";

constexpr std::string_view kUsage =
    "usage: frame_bench keys [N] [--no-full]   decode time of an object of N keys [200000], then of a\n"
    "                                         full frame of keys (not with --no-full)\n"
    "       frame_bench parse                 one maximum frame of numbers decoded here\n"
    "       frame_bench b64 [KiB [runs]]      base64 speed on chunks of KiB [4], best of runs [7]\n"
    "       frame_bench memory [clients [settle seconds]]\n"
    "                                         a broker's memory while clients [16] each send a maximum\n"
    "                                         frame of numbers, and settle seconds [3] after\n"
    "       frame_bench big [MiB [frames]]    intake of frames of MiB [8] of base64, frames [16] of each kind\n";

[[noreturn]] void die(const std::string& what) { benchcleanup::fail(what, 2); }

const std::string kHead = R"({"protocol_version":1,"kind":"x","payload":)";

// An object of `n` distinct keys, or as many as fit in `max_bytes` of body.
std::string object_body(std::size_t n, std::size_t max_bytes) {
  std::string body = kHead + "{";
  for (std::size_t i = 0; i < n; ++i) {
    std::string member = fmt::format("{}\"k{}\":{}", i ? "," : "", i, i % 10);
    if (body.size() + member.size() + 2 > max_bytes) break;
    body += member;
  }
  body += "}}";
  return body;
}

double seconds_since(Clk::time_point t0) { return std::chrono::duration<double>(Clk::now() - t0).count(); }

void time_decode(const std::string& label, const std::string& body) {
  const auto t0 = Clk::now();
  auto env = codec::decode_body(body);
  const double s = seconds_since(t0);
  if (!env) die(label + ": " + env.error().text);
  std::printf("%-40s %10zu bytes %10zu keys %9.3f s\n", label.c_str(), body.size(), env->payload.size(), s);
}

// Encode and decode speed of base64 chunks of `kib` KiB (about 64 MiB of
// bytes per run), MB/s of bytes, best of `runs`.
void b64_speed(std::size_t kib, int runs) {
  std::string raw(kib * 1024, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 2654435761u >> 13);
  const std::string text = b64::encode(raw);
  const std::size_t reps = std::max<std::size_t>(1, (64u << 20) / raw.size());
  double enc_best = 1e9, dec_best = 1e9;
  std::size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clk::now();
    for (std::size_t i = 0; i < reps; ++i) sink += b64::encode(raw).size();
    enc_best = std::min(enc_best, seconds_since(t0));
    t0 = Clk::now();
    for (std::size_t i = 0; i < reps; ++i) {
      auto bytes = b64::decode(text);
      if (!bytes) die("decode: " + bytes.error());
      sink += bytes->size();
    }
    dec_best = std::min(dec_best, seconds_since(t0));
  }
  const double mb = double(raw.size() * reps) / 1e6;
  // The sizes' sum is used, so that no encode or decode can be optimized away.
  asm volatile("" : : "g"(sink) : "memory");
  std::printf("base64 chunks of %zu KiB: encode %.0f MB/s, decode %.0f MB/s (MB/s of unencoded bytes)\n", kib,
              mb / enc_best, mb / dec_best);
}

// "VmHWM" or "VmRSS" of a process, in KiB.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

benchcleanup::Helper start_broker(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  const pid_t pid = benchcleanup::fork_helper();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(ready[0]);
    auto broker = Broker::bind(name);
    if (!broker) {
      std::fprintf(stderr, "frame_bench: broker: %s\n", broker.error().text.c_str());
      _exit(1);
    }
    const char ok = 1;
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
    (void)Broker::serve(*broker);
    _exit(1);
  }
  benchcleanup::Helper broker(pid);
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) die("the broker did not come up");
  ::close(ready[0]);
  return broker;
}

std::string numbers_body() {
  std::string body = kHead + "[";
  while (body.size() + 2 + 3 <= MAX_FRAME_LEN) body += "0,";
  body += "0]}";
  return body;
}

// One maximum frame of numbers parsed in this process.
void parse_numbers() {
  const std::string body = numbers_body();
  const long before = status_kib(::getpid(), "VmRSS");
  const auto t0 = Clk::now();
  {
    auto env = codec::decode_body(body);
    if (!env) die(env.error().text);
    std::printf("parsed %zu bytes of numbers in %.3f s, RSS with the envelope %.1f MB\n", body.size(),
                seconds_since(t0), double(status_kib(::getpid(), "VmRSS")) / 1024);
  }
  std::printf("RSS before %.1f MB, peak %.1f MB, after %.1f MB\n", double(before) / 1024,
              double(status_kib(::getpid(), "VmHWM")) / 1024, double(status_kib(::getpid(), "VmRSS")) / 1024);
}

// A broker in a child process, its data and socket in a temporary folder;
// both gone at the end.
struct ChildBroker {
  benchcleanup::TempDir dir;
  std::string name;
  benchcleanup::Helper proc;
  ChildBroker() {
    auto d = benchcleanup::private_home("qel-frame-bench-");
    if (!d) die(d.error());
    dir = std::move(*d);
    name = fmt::format("qel-frame-bench-{}", ::getpid());
    proc = start_broker(name);
  }
  pid_t pid() const { return proc.pid(); }
};

void memory(int clients, int settle_s) {
  ChildBroker broker;
  const std::string& name = broker.name;
  const long base_kib = status_kib(broker.pid(), "VmRSS");

  // A maximum frame: the payload an array of single-digit numbers.
  const std::string body = numbers_body();
  std::string frame(4, '\0');
  const auto n = std::uint32_t(body.size());
  frame[0] = char(n >> 24);
  frame[1] = char(n >> 16);
  frame[2] = char(n >> 8);
  frame[3] = char(n);
  frame += body;

  std::vector<platform::Stream> streams;
  for (int i = 0; i < clients; ++i) {
    auto s = transport::connect(name);
    if (!s) die("connect: " + s.error().text);
    if (!transport::send_hello(*s, Role::Brain)) die("hello");
    streams.push_back(std::move(*s));
  }
  std::latch go(clients);
  std::vector<benchcleanup::Thread> threads;
  std::vector<int> answered(clients, 0);
  const auto t0 = Clk::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (!streams[i].write_all(std::as_bytes(std::span(frame)))) return;
      // The broker answers the unknown kind with an "error" event.
      answered[i] = codec::read_frame(streams[i]).has_value();
    });
  }
  for (auto& t : threads) t.join();
  const double took = seconds_since(t0);
  int ok = 0;
  for (int a : answered) ok += a;
  // The broker answers before the request's values are freed: give it time.
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  const long peak_kib = status_kib(broker.pid(), "VmHWM");
  const long after_kib = status_kib(broker.pid(), "VmRSS");
  std::printf("clients %d, frame %zu bytes of numbers, answered %d, %.2f s\n", clients, body.size(), ok, took);
  std::printf("broker RSS before %8.1f MB\n", double(base_kib) / 1024);
  std::printf("broker peak RSS   %8.1f MB\n", double(peak_kib) / 1024);
  std::printf("broker RSS after  %8.1f MB\n", double(after_kib) / 1024);
}

// user + sys CPU seconds of a process (fields 14, 15 of stat).
double proc_cpu(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string w; rest >> w;) v.push_back(w);
  if (v.size() < 13) return 0;
  return double(std::stoull(v[11]) + std::stoull(v[12])) / double(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Large requests, one at a time, each answered before the next is sent. Each
// kind on a connection of its own: its first frame is a new connection's
// first large one, which finds none of the memory later frames reuse.
void big_frames(std::size_t mib, int frames) {
  ChildBroker broker;
  // Base64 text of `mib` MiB (whole quads).
  std::string raw(mib * (1u << 20) / 4 * 3, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 2654435761u >> 11);
  std::string text = b64::encode(raw);
  raw = std::string();

  struct Kind {
    std::string label;
    std::string frame;
    std::string expect;  // the error text the answer carries
  };
  std::vector<Kind> kinds;
  {
    NetStreamSendReq req;
    req.stream_id = 1;
    req.data_b64 = text;
    req.op_id = 1;
    auto f = codec::encode_frame(msg::envelope(req));
    if (!f) die("encode net-stream-send");
    kinds.push_back({"net-stream-send", std::move(*f), "net disabled"});
  }
  {
    InputReq req;
    req.session_id = 999'999;
    req.data_b64 = std::move(text);
    auto f = codec::encode_frame(msg::envelope(req));
    if (!f) die("encode input");
    kinds.push_back({"input", std::move(*f), ""});
  }
  std::printf("%-16s %9s %7s %9s %10s %9s %11s %9s %14s\n", "frame", "bytes", "frames", "first ms", "first MB/s",
              "min MB/s", "median MB/s", "all MB/s", "broker CPU ms");
  for (const auto& k : kinds) {
    auto s = transport::connect(broker.name);
    if (!s) die("connect: " + s.error().text);
    if (!transport::send_hello(*s, Role::Brain)) die("hello");
    auto one = [&] {
      if (!s->write_all(std::as_bytes(std::span(k.frame)))) die("write");
      auto answer = codec::read_frame(*s);
      if (!answer) die("answer: " + answer.error().text);
      const auto message = answer->payload.value("message", std::string());
      if (answer->kind != "error" || (!k.expect.empty() && message != k.expect)) {
        die(k.label + ": unexpected answer " + answer->kind + " " + message);
      }
    };
    std::vector<double> ms;
    const double cpu0 = proc_cpu(broker.pid());
    const auto t0 = Clk::now();
    for (int i = 0; i < frames; ++i) {
      const auto f0 = Clk::now();
      one();
      ms.push_back(seconds_since(f0) * 1e3);
    }
    const double all = seconds_since(t0);
    const double cpu = proc_cpu(broker.pid()) - cpu0;
    const double bytes = double(k.frame.size());
    const double slowest = *std::max_element(ms.begin(), ms.end());
    std::printf("%-16s %9zu %7d %9.2f %10.1f %9.1f %11.1f %9.1f %14.2f\n", k.label.c_str(), k.frame.size(), frames,
                ms.front(), bytes / ms.front() / 1e3, bytes / slowest / 1e3, bytes / median(ms) / 1e3,
                bytes * frames / all / 1e6, cpu / frames * 1e3);
  }
  std::printf("broker RSS %.1f MB, peak %.1f MB\n", double(status_kib(broker.pid(), "VmRSS")) / 1024,
              double(status_kib(broker.pid(), "VmHWM")) / 1024);
}

// A mode's arguments: argv[2] on.
struct Args {
  int argc;
  char** argv;
  std::string_view mode() const { return argv[1]; }
  // The i-th argument (from 2) as a whole number within its range, or `def`
  // when absent.
  long long num(int i, std::string_view what, long long def, long long lo, long long hi) const {
    return argc > i ? benchargs::whole(kProg, what, argv[i], lo, hi) : def;
  }
  // More arguments than the mode takes are refused.
  void at_most(int n) const {
    if (argc <= n + 2) return;
    benchargs::too_many(kProg, argv[n + 2],
                        n == 0 ? fmt::format("{} takes none", mode())
                               : fmt::format("{} takes at most {}", mode(), n));
  }
};

void run_keys(const Args& a) {
  const bool full = !(a.argc > 3 && std::string_view(a.argv[3]) == "--no-full");
  if (a.argc > 3 && full) {
    benchargs::refuse(kProg, fmt::format("keys takes N and --no-full, not \"{}\"", a.argv[3]));
  }
  a.at_most(2);
  const auto n = std::size_t(a.num(2, "N (keys)", 200'000, 0, 100'000'000));
  time_decode(fmt::format("object of {} keys", n), object_body(n, MAX_FRAME_LEN));
  if (full) time_decode("object of keys filling 16 MiB", object_body(SIZE_MAX, MAX_FRAME_LEN));
}

void run_parse(const Args& a) {
  a.at_most(0);
  parse_numbers();
}

void run_b64(const Args& a) {
  a.at_most(2);
  const auto kib = std::size_t(a.num(2, "KiB (chunk size)", 4, 1, 65536));
  b64_speed(kib, int(a.num(3, "runs", 7, 1, 1000)));
}

void run_big(const Args& a) {
  a.at_most(2);
  const auto mib = std::size_t(a.num(2, "MiB (frame size)", 8, 1, 15));
  big_frames(mib, int(a.num(3, "frames", 16, 1, 10'000)));
}

void run_memory(const Args& a) {
  a.at_most(2);
  const int clients = int(a.num(2, "clients", 16, 1, 1000));
  memory(clients, int(a.num(3, "settle seconds", 3, 0, 3600)));
}

constexpr std::array<std::string_view, 5> kModeNames{"keys", "parse", "b64", "memory", "big"};
constexpr std::array<void (*)(const Args&), 5> kModes{run_keys, run_parse, run_b64, run_memory, run_big};

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  ::signal(SIGPIPE, SIG_IGN);
  benchargs::help_if_asked(argc, argv, kUsage);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const auto m = std::find(kModeNames.begin(), kModeNames.end(), mode);
  if (m == kModeNames.end()) benchargs::unknown_mode(kProg, mode, kModeNames);
  benchcleanup::run([&] { kModes[std::size_t(m - kModeNames.begin())](Args{argc, argv}); });
}
