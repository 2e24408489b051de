// The harness the broker benchmark's scenarios share: processes and their
// CPU and memory, the workload files, byte checks, the broker's client, the
// peers (bare reader, broker, dtach, tmux) and the table of results.
#pragma once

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

#include "cleanup.h"
#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/records.h"
#include "daemon/transport.h"
#include "platform/pty.h"
#include "platform/spawn.h"

namespace brokerbench {

using namespace qel;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
constexpr std::uint64_t kMiB = 1ull << 20;

// ---- errors and time ----

[[noreturn]] void die(const std::string& what);

// The broker misbehaved where the run cannot go on.
[[noreturn]] void broker_fault(const std::string& what);

double since(Clk::time_point t0);

// ---- options ----

struct Options {
  int reps = 5;
  std::vector<std::uint64_t> t1_mib{64, 256};
  std::uint64_t f1_mib = 16;
  std::uint64_t many_mib = 16;  // each `many` child's output
  std::vector<int> f1_viewers{1, 8, 32};
  std::vector<int> many_sessions{1, 10, 100};
  int l1_trips = 2000;
  std::size_t ring_cap = qel::Broker::kDefaultRingCap;  // output ring entries of the broker under test
  std::set<std::string> only;   // empty: every scenario
  std::set<std::string> peers{"raw", "qel", "dtach", "tmux"};
  bool wants(const std::string& s) const { return only.empty() || only.contains(s); }
};

// ---- small process helpers ----

bool on_path(const std::string& prog);

struct Proc {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end), or -1
  int out = -1;  // its standard output (read end), or -1
};

// Starts argv with optional pipes for stdin/stdout; stderr goes to /dev/null.
// It is killed on the benchmark's way out until waited for (wait_proc).
Proc spawn_proc(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out);

int wait_proc(pid_t pid);

std::string run_capture(const std::vector<std::string>& argv);

// user + sys CPU seconds of a process's own threads (fields 14, 15 of stat).
double proc_cpu(pid_t pid);

// Resident set in KiB.
std::uint64_t proc_rss_kib(pid_t pid);

double thread_cpu();

// This thread's CPU in seconds, to the nanosecond.
double thread_cpu_fine();

// The CPUs this process may run on (taskset, cgroups), not those online.
int usable_cpus();

bool wait_readable(int fd, int ms);

// Waits up to timeout_ms for a socket to be readable (when negative, the
// read itself waits), then reads up to n bytes: every socket client of the benchmark,
// the broker's and dtach's alike, reads this way. The count, 0 at the end,
// -1 on an error or when the wait ran out.
ssize_t read_socket_some(int fd, void* buf, std::size_t n, int timeout_ms);

void write_all(int fd, std::string_view s);

// ---- workload files and the expected stream ----

// A cheap 64-bit mix for where many streams are checked at once.
struct Mix {
  std::uint64_t v = 0xcbf29ce484222325ull;
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) v = (v ^ p[i]) * 0x100000001b3ull;
  }
};

class Work {
 public:
  explicit Work(fs::path dir) : dir_(std::move(dir)) {}

  // A file of base64 text of `mib` MiB (76-character lines).
  fs::path payload(std::uint64_t mib) {
    fs::path p = dir_ / fmt::format("payload-{}.txt", mib);
    if (fs::exists(p)) return p;
    std::string raw(57 * 4096, '\0');
    std::ofstream f(p, std::ios::binary);
    std::uint64_t written = 0;
    std::uint64_t counter = 0;
    while (written < mib * kMiB) {
      randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                                    seed_for(counter++));
      std::string text;
      for (std::size_t off = 0; off < raw.size(); off += 57) {
        text += b64::encode(std::string_view(raw).substr(off, 57));
        text += '\n';
      }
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
  const Expected& expected(std::uint64_t mib) {
    if (auto it = expected_.find(mib); it != expected_.end()) return it->second;
    std::ifstream f(payload(mib), std::ios::binary);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    Expected e;
    Mix mix;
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
    out.reserve(text.size() + text.size() / 76 + 1);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return delivered_.emplace(mib, std::move(out)).first->second;
  }

  // A fifo the child blocks on until the run starts.
  fs::path fifo() {
    fs::path p = dir_ / fmt::format("go-{}", fifo_n_++);
    if (::mkfifo(p.c_str(), 0600) != 0) die("mkfifo");
    return p;
  }
  fs::path fresh(const std::string& stem) { return dir_ / fmt::format("{}-{}", stem, fifo_n_++); }
  const fs::path& dir() const { return dir_; }

 private:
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
Clk::time_point release(const fs::path& fifo);

// Waits for the run to start, writes the file in blocks, marks the end in
// `done` and stays (so every server is still there to be measured).
std::string cat_child(const fs::path& fifo, const fs::path& file, const fs::path& done);

// ---- checks of a received stream ----

// Counts bytes up to the expected length and hashes them (sha256, or a cheap
// 64-bit mix where many streams are checked at once).
class Check {
 public:
  Check(const Work::Expected& e, bool cheap) : expected_(e), cheap_(cheap) { crypto_hash_sha256_init(&st_); }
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
  bool complete() const { return got_ >= expected_.bytes; }
  std::uint64_t got() const { return got_; }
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
  QelClient() {
    auto s = transport::connect(name());
    if (!s) broker_fault("connect: " + s.error().text);
    stream_ = std::move(*s);
    if (auto r = transport::send_hello(stream_, Role::Brain); !r) broker_fault("hello");
  }
  static std::string& name() {
    static std::string n;
    return n;
  }
  int fd() const { return stream_.fd(); }

  template <class Rec>
  void send(const Rec& rec) {
    if (auto r = codec::write_frame(stream_, msg::envelope(rec)); !r) broker_fault("send: " + r.error().text);
  }

  struct Event {
    std::string kind;
    std::uint64_t seq = 0;
    std::string_view data;  // decoded output bytes, valid until the next call
    Envelope env;           // other kinds
  };

  // Next event; false at end of stream or after `timeout_ms` without data.
  bool next(Event& ev, int timeout_ms = -1) {
    for (;;) {
      if (avail() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + head_);
        const std::size_t len = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        if (avail() >= 4 + len) {
          std::string_view body(buf_.data() + head_ + 4, len);
          head_ += 4 + len;
          parse(body, ev);
          return true;
        }
        if (buf_.size() - head_ < 4 + len) compact(4 + len);
      } else if (buf_.size() - tail_ < 4) {
        compact(4);
      }
      if (tail_ == buf_.size()) compact(buf_.size() * 2);
      const ssize_t n = read_socket_some(fd(), buf_.data() + tail_, buf_.size() - tail_, timeout_ms);
      if (n <= 0) return false;
      tail_ += std::size_t(n);
    }
  }

 private:
  std::size_t avail() const { return tail_ - head_; }
  void compact(std::size_t need) {
    std::memmove(buf_.data(), buf_.data() + head_, avail());
    tail_ -= head_;
    head_ = 0;
    if (buf_.size() < need) buf_.resize(need);
  }
  void parse(std::string_view body, Event& ev) {
    static constexpr std::string_view kOut = R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
    if (body.starts_with(kOut)) {
      auto s = body.find(R"("seq":)", kOut.size());
      auto d = body.find(R"("data_b64":")", s);
      if (s != std::string_view::npos && d != std::string_view::npos) {
        ev.kind = "output";
        ev.seq = std::strtoull(body.data() + s + 6, nullptr, 10);
        const std::size_t start = d + 12;
        const std::size_t end = body.find('"', start);
        // The strict table decoder a client of the broker uses (libsodium's
        // constant-time one made this client, not the broker, the bound of
        // the replay figure). The bytes are checked by the caller: sha256,
        // a cheap mix, or a compare with the file.
        if (end == std::string_view::npos) broker_fault("bad output event");
        auto bytes = b64::decode(body.substr(start, end - start));
        if (!bytes) broker_fault("bad base64 in an output event: " + bytes.error());
        dec_ = std::move(*bytes);
        ev.data = std::string_view(reinterpret_cast<const char*>(dec_.data()), dec_.size());
        return;
      }
    }
    auto env = codec::decode_body(body);
    if (!env) broker_fault("bad frame: " + env.error().text);
    ev.kind = env->kind;
    ev.env = std::move(*env);
  }

  platform::Stream stream_;
  std::string buf_ = std::string(1 << 20, '\0');
  std::size_t head_ = 0, tail_ = 0;
  b64::Bytes dec_;
};

std::uint64_t spawn_session(QelClient& c, const std::string& script);

void subscribe(QelClient& c, std::uint64_t sid, AttachIntent intent, std::uint64_t from = 0);

void kill_session(std::uint64_t sid);

struct BrokerProc {
  pid_t pid = -1;
  std::string name;
};

// The broker under test, its output rings `ring_cap` chunks long.
BrokerProc start_broker(const std::string& self, const std::string& name,
                        std::size_t ring_cap = qel::Broker::kDefaultRingCap);

void stop_broker(BrokerProc& b);

// The broker process (this program with --serve NAME PARENT): it ends with
// its parent.
[[noreturn]] void serve_main(const std::string& name, const std::string& parent, const std::string& ring_cap);

// ---- results ----

// name of the figure -> peer -> one value per repetition
struct Table {
  struct Row {
    std::string unit;
    std::map<std::string, std::vector<double>> by_peer;
  };
  std::vector<std::string> order;
  std::map<std::string, Row> rows;
  std::vector<std::string> faults;  // the broker's: the exit status
  struct Loss {
    std::string row, peer, what;
  };
  std::vector<Loss> losses;  // a compared tool's: reported only
  std::map<std::string, double> limits;  // row -> the bound its values should stay within

  void add(const std::string& row, const std::string& unit, const std::string& peer, double v) {
    if (!rows.contains(row)) order.push_back(row);
    rows[row].unit = unit;
    rows[row].by_peer[peer].push_back(v);
  }
  // A row whose figure has a stated upper bound: every value past it is
  // counted and the row marked in the table.
  void limit(const std::string& row, double most) { limits[row] = most; }
  // "OVER its bound of 1 in 1 of 6" for a row with values past its bound,
  // else empty.
  std::string over_limit(const std::string& name, const Row& r) const {
    auto l = limits.find(name);
    if (l == limits.end()) return {};
    std::size_t over = 0, all = 0;
    for (const auto& [peer, values] : r.by_peer) {
      all += values.size();
      over += std::size_t(std::count_if(values.begin(), values.end(), [&](double v) { return v > l->second; }));
    }
    return over == 0 ? std::string() : fmt::format("OVER its bound of {:.4g} in {} of {}", l->second, over, all);
  }
  void fault(const std::string& what) {
    faults.push_back(what);
    benchcleanup::say("FAULT: " + what);
  }
  void loss(const std::string& row, const std::string& peer, const std::string& what) {
    losses.push_back({row, peer, what});
    benchcleanup::say(fmt::format("LOST ({}, not the broker): {}:{}", peer, row, what));
  }
  // A run that lost or altered bytes: the broker's fault, or a line of the table.
  void unsound(const std::string& row, const std::string& peer, const std::string& what) {
    if (peer == "qel") fault(fmt::format("{} {}: bytes lost or altered{}", row, peer, what));
    else loss(row, peer, what);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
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
        std::string cell = v.size() == 1 ? fmt::format("{:.4g}", v[0])
                                         : fmt::format("{:.4g}/{:.4g}/{:.4g}", v.front(), med[p], v.back());
        std::printf(" | %-24s", cell.c_str());
      }
      auto ratio = [&](const char* other) {
        if (!med.contains("qel") || !med.contains(other) || med[other] == 0) return std::string("-");
        return fmt::format("{:.2f}", med["qel"] / med[other]);
      };
      std::printf(" | %-8s %-9s %-8s", ratio("raw").c_str(), ratio("dtach").c_str(), ratio("tmux").c_str());
      const std::string over = over_limit(name, r);
      std::printf("%s%s\n", over.empty() ? "" : " | ", over.c_str());
    }
    for (const auto& l : losses) {
      std::printf("%-34s %-6s | %s:%s\n", (l.row + " lost").c_str(), "-", l.peer.c_str(), l.what.c_str());
    }
    std::printf("(cells: min/median/max over repetitions; ratios of medians)\n");
    std::size_t marked = 0;
    for (const auto& [name, most] : limits) {
      if (rows.contains(name) && !over_limit(name, rows.at(name)).empty()) ++marked;
    }
    if (marked > 0) std::printf("%zu figure(s) past their stated bound: the rows marked OVER\n", marked);
  }
};

// ---- peers ----

struct StreamRun {
  double seconds = 0;       // release to the last expected byte (slowest client)
  std::vector<double> per_client;
  double server_cpu = 0;    // CPU of the server process(es) only
  bool sound = true;        // every client got every byte, in order
  std::string note;
};

// Polls for the child's end marker (ingest runs, no client).
bool wait_file(const fs::path& p, double limit_s);

// The bare reader of the child's terminal: the limit. Without `hash` it only
// counts (the ingest figure and the reader's own CPU).
StreamRun raw_stream(Work& w, std::uint64_t mib, bool hash);

// One client's view of a stream; finished at the last expected byte.
struct ClientView {
  Clk::time_point done{};
  bool complete = false;
  bool sound = false;
  bool evicted = false;
  std::uint64_t got = 0;  // bytes received
  std::uint64_t gaps = 0, dups = 0;
  std::uint64_t chunks = 0;  // output events taken
};

// What the clients that did not get the stream intact lost.
std::string lost_note(const std::vector<ClientView>& views, std::uint64_t expected);
// What went wrong on one broker client's way: evicted, gaps or duplicates.
std::string view_note(const ClientView& v);
// Without clients: waits up to limit_s for the child's end marker, and the
// run lasts until then.
void await_child(StreamRun& r, const fs::path& done, double limit_s, Clk::time_point t0);
// Each client's time from t0, the slowest as the run's, whether all were
// sound, and what they missed.
void finish_stream(StreamRun& r, const std::vector<ClientView>& views, Clk::time_point t0, std::uint64_t expected);

void read_qel(QelClient& c, const Work::Expected& exp, bool cheap, ClientView& v);

// Waits for the "subscribed" reply (a viewer's "size" may come first).
void await_subscribed(QelClient& c);

// The broker: the spawning connection is the controller; `viewers` more
// connections watch. With clients == false the spawner leaves before the
// start and the run ends when the child has written everything.
StreamRun qel_stream(Work& w, const BrokerProc& b, std::uint64_t mib, int viewers, bool clients, bool cheap);

// A pseudo-terminal client program whose terminal this process reads.
struct PtyClient {
  platform::PtyPair pty;
  std::optional<platform::PtyReader> reader;
  std::optional<platform::PtyWriter> writer;
  platform::Child child;
};

std::unique_ptr<PtyClient> pty_client(const std::vector<std::string>& argv);

// Starts `cmd` on a terminal's slave side as a helper of the benchmark, so
// that its way out ends it (it would otherwise end only once its terminal
// goes); wait_child waits for it and lets it go. `what` names it in a
// failure.
platform::Child spawn_on(platform::PtySlave& slave, const platform::Command& cmd,
                         const std::string& what);
void wait_child(platform::Child& child);

// Reads a terminal until the expected stream is complete or it ends.
void read_pty(platform::PtyReader& reader, const Work::Expected& exp, bool cheap, ClientView& v);

// The attach client clears its screen once it is attached: wait for that.
void await_dtach_attach(PtyClient& c);

std::vector<std::string> dtach_master(const fs::path& sock, const std::string& script);

// A dtach master read the way the broker is: from its own socket, by a
// thread of this process, with no `dtach -a` and second terminal between.
// Speaks dtach's attach protocol: packets of a type byte, a length byte and
// eight bytes (a struct winsize); "attach", then "window size" with the
// benchmark's terminal size. Returns the connected socket.
int dtach_socket_attach(const fs::path& sock);

// A script for a master read by dtach_socket_attach: it waits until the
// terminal has the size the reader sent (so the master has taken the
// attach packet before it), then runs `script`. The master's terminal
// starts at 0 x 0.
std::string after_dtach_attach(const std::string& script);

// Reads a socket of raw output until the expected stream is complete or it
// ends, in reads as large as the broker's client makes.
void read_socket(int fd, const Work::Expected& exp, bool cheap, ClientView& v);

StreamRun dtach_stream(Work& w, std::uint64_t mib, int clients, bool cheap);

// ---- tmux in control mode ----

struct Tmux {
  std::string name;
  pid_t server = -1;
  std::vector<std::string> cmd(std::vector<std::string> rest) const {
    std::vector<std::string> v{"tmux", "-L", name, "-f", "/dev/null"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }
};

Tmux tmux_start(Work& w, const std::string& session, const std::string& script);

void tmux_stop(const Tmux& t);

// Lines of a control client; %output lines unescaped into bytes.
class TmuxControl {
 public:
  explicit TmuxControl(Proc p) : p_(p) {}
  ~TmuxControl() {
    ::close(p_.in);
    ::close(p_.out);
    ::kill(p_.pid, SIGKILL);
    wait_proc(p_.pid);
  }
  void command(std::string_view line) { write_all(p_.in, std::string(line) + "\n"); }
  // Next %output payload (other lines skipped); false at the end.
  bool next_output(std::string& out, int timeout_ms = 20000) {
    for (;;) {
      auto nl = buf_.find('\n', head_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + head_, nl - head_);
        head_ = nl + 1;
        if (!line.starts_with("%output ")) continue;
        line.remove_prefix(8);
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        out.clear();
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 3 < line.size()) {
            out += char((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0'));
            i += 3;
          } else {
            out += line[i];
          }
        }
        return true;
      }
      if (head_ > (1u << 20)) {
        buf_.erase(0, head_);
        head_ = 0;
      }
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

std::unique_ptr<TmuxControl> tmux_control(const Tmux& t, const std::string& session);

void read_tmux(TmuxControl& c, const Work::Expected& exp, bool cheap, ClientView& v);

StreamRun tmux_stream(Work& w, std::uint64_t mib, int clients, bool cheap);

// ---- draining a session ----

// Reads a session's output until `bytes` have arrived; the last seq and the
// bytes of the last `keep` chunks (what a ring of that many entries holds).
struct Drained {
  std::uint64_t last_seq = 0;
  std::uint64_t chunks = 0;
  std::uint64_t held = 0;
};

Drained drain_until(QelClient& c, std::uint64_t bytes, std::size_t keep);

// ---- scenarios ----

// What one repetition's scenarios share.
struct Round {
  const Options& o;
  Work& w;
  const BrokerProc& b;
  const std::string& self;
  const std::vector<std::string>& order;  // this repetition's peers, rotated
  Table& t;
};

void run_throughput(const Round& rd);   // T1, T2, T3
void run_fanout(const Round& rd);       // F1
void run_latency(const Round& rd);      // L1
void run_flood(const Round& rd);        // echo under flood
void run_replay(const Round& rd);       // R1
void run_ring_memory(const Round& rd);  // M2, every repetition
void run_many(const Round& rd);         // N sessions
void run_stall(const Round& rd);
// Idle sessions, once: their figures do not vary between repetitions.
void run_idle_memory(const Options& o, Work& w, const std::string& self, Table& t);

}  // namespace brokerbench
