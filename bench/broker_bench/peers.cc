// The peers' stream runs: bare reader, broker, dtach and tmux.

#include <sys/ioctl.h>
#include <sys/un.h>

#include <span>
#include <vector>

#include "cleanup.h"
#include "harness.h"

namespace brokerbench {

// A baseline with no server: this thread reads the pty master itself, so server_cpu is this
// thread's CPU time. The child's output waits on the fifo until release().
StreamRun raw_stream(Work& w, std::uint64_t mib, bool hash) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto pty = platform::open_pty({kRows, kCols, 0, 0});
  if (!pty) die("open_pty");
  auto reader = pty->master.clone_reader();
  if (!reader) die("clone_reader");
  platform::Command cmd("/bin/sh");
  cmd.arg("-c").arg(cat_child(fifo, file, w.fresh("done")));
  platform::Child child = spawn_on(pty->slave, cmd, "spawn");
  { platform::PtySlave drop = std::move(pty->slave); }
  Check check(exp, false);
  std::uint64_t count = 0;
  std::vector<std::byte> buf(8192);
  // release() returns the start time, so timing begins when the child may write.
  const auto t0 = release(fifo);
  const double cpu0 = thread_cpu();
  while (count < exp.bytes) {
    auto got = reader->read(buf);
    // A failed or zero read ends the loop, leaving count short of exp.bytes.
    if (!got || *got == 0) break;
    // With hash off, the bytes are only counted, not checked.
    if (hash) check.add(reinterpret_cast<const unsigned char*>(buf.data()), *got);
    count += *got;
  }
  StreamRun r;
  r.seconds = since(t0);
  r.server_cpu = thread_cpu() - cpu0;
  (void)child.killer().terminate();
  wait_child(child);
  r.sound = hash ? check.sound() : count == exp.bytes;
  // For example, " got 100 of 200 bytes". ", altered" appears only when every byte arrived, which
  // means the hash check failed.
  if (!r.sound) r.note = fmt::format(" got {} of {} bytes{}", count, exp.bytes, count == exp.bytes ? ", altered" : "");
  r.per_client = {r.seconds};
  return r;
}

// An unsound view that got fewer bytes than expected adds its shortfall to `missing`. One that got
// all of them counts as altered. For example, with 3 views and 100 bytes expected, where one view
// got 40 and another got 100 but unsound, the note is " 1 of 3 clients short: 60 of 300 bytes
// missing; 1 got every byte but some altered".
std::string lost_note(const std::vector<ClientView>& views, std::uint64_t expected) {
  std::size_t bad = 0, altered = 0;
  std::uint64_t missing = 0;
  for (const auto& v : views) {
    if (v.sound) continue;
    ++bad;
    if (v.got < expected) missing += expected - v.got;
    else ++altered;
  }
  if (bad == 0) return "";
  std::string note = fmt::format(" {} of {} clients short: {} of {} bytes missing", bad - altered, views.size(),
                                 missing, expected * views.size());
  if (altered) note += fmt::format("; {} got every byte but some altered", altered);
  return note;
}

std::string view_note(const ClientView& v) {
  std::string note;
  if (v.evicted) note += " evicted";
  if (v.gaps || v.dups) note += fmt::format(" gaps {} dups {}", v.gaps, v.dups);
  return note;
}

// Used when no client reads: the run's time is how long the child took to create its done file, up
// to limit_s.
void await_child(StreamRun& r, const fs::path& done, double limit_s, Clk::time_point t0) {
  r.sound = wait_file(done, limit_s);
  r.seconds = since(t0);
  if (!r.sound) r.note += fmt::format(" the child did not finish writing within {} s", limit_s);
}

// Each client's time runs from t0 to its own end, and the run's seconds is the largest of these or
// any time already set by await_child. A single unsound view makes the run unsound.
void finish_stream(StreamRun& r, const std::vector<ClientView>& views, Clk::time_point t0, std::uint64_t expected) {
  for (const auto& v : views) {
    const double s = Seconds(v.done - t0).count();
    r.per_client.push_back(s);
    r.seconds = std::max(r.seconds, s);
    if (!v.sound) r.sound = false;
    r.note += view_note(v);
  }
  r.note += lost_note(views, expected);
}

// Tracks the next expected sequence number. A higher seq counts as a gap but its data is still
// checked, and `next` moves past it (next 5, seq 7 gives one gap and next 8). A lower seq counts
// as a duplicate and its data is skipped. Reading stops on completion, on eviction, or when next()
// returns false after waiting up to 20000.
void read_qel(QelClient& c, const Work::Expected& exp, bool cheap, ClientView& v) {
  Check check(exp, cheap);
  std::optional<std::uint64_t> next;
  QelClient::Event ev;
  while (!check.complete() && c.next(ev, 20000)) {
    if (ev.kind == "output") {
      if (next && ev.seq > *next) ++v.gaps;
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
  // Every byte checking out is not enough for a sound view: any gap or duplicate also makes it
  // unsound.
  v.sound = check.sound() && v.gaps == 0 && v.dups == 0;
}

// Skips every other event until "subscribed" arrives. An "error" event, or next() returning false,
// is a broker fault.
void await_subscribed(QelClient& c) {
  QelClient::Event ev;
  while (c.next(ev, 10000)) {
    if (ev.kind == "subscribed") return;
    if (ev.kind == "error") broker_fault("subscribe: " + ev.env.payload.dump());
  }
  broker_fault("no subscribed reply");
}

// c0 spawns the session. Each viewer is confirmed subscribed before release(), so none misses the
// start of the stream. When `clients` is false, c0 is dropped, nobody reads for it, and the time
// comes from await_child.
StreamRun qel_stream(Work& w, const BrokerProc& b, std::uint64_t mib, int viewers, bool clients, bool cheap) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto done = w.fresh("done");
  auto c0 = std::make_unique<QelClient>();
  const std::uint64_t sid = spawn_session(*c0, cat_child(fifo, file, done));
  std::vector<std::unique_ptr<QelClient>> cs;
  for (int i = 0; i < viewers; ++i) {
    cs.push_back(std::make_unique<QelClient>());
    subscribe(*cs.back(), sid, AttachIntent::Viewer);
    await_subscribed(*cs.back());
  }
  if (!clients) c0.reset();
  // Sized before any thread starts, so the references the threads hold stay valid. Slot 0 is c0's
  // when c0 is kept.
  std::vector<ClientView> views(cs.size() + (c0 ? 1 : 0));
  std::vector<benchcleanup::Thread> threads;
  if (c0) threads.emplace_back([&] { read_qel(*c0, exp, cheap, views[0]); });
  for (std::size_t i = 0; i < cs.size(); ++i) {
    threads.emplace_back([&, i] { read_qel(*cs[i], exp, cheap, views[i + (c0 ? 1 : 0)]); });
  }
  // The broker's CPU is read before release(), so server_cpu covers the whole stream.
  const double cpu0 = proc_cpu(b.pid);
  const auto t0 = release(fifo);
  StreamRun r;
  if (!clients) await_child(r, done, 120, t0);
  // With no threads this returns at once, and await_child has already timed the run.
  for (auto& t : threads) t.join();
  r.server_cpu = proc_cpu(b.pid) - cpu0;
  finish_stream(r, views, t0, exp.bytes);
  kill_session(sid);
  return r;
}

// Splits the pty master into a reader and a writer half and spawns argv[0] with the other
// arguments on the slave. It dies if the pty or either half cannot be had.
std::unique_ptr<PtyClient> pty_client(const std::vector<std::string>& argv) {
  auto pty = platform::open_pty({kRows, kCols, 0, 0});
  if (!pty) die("open_pty");
  auto c = std::unique_ptr<PtyClient>(new PtyClient{std::move(*pty), {}, {}, {}});
  auto rd = c->pty.master.clone_reader();
  auto wr = c->pty.master.take_writer();
  if (!rd || !wr) die("pty halves");
  c->reader.emplace(std::move(*rd));
  c->writer.emplace(std::move(*wr));
  platform::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  c->child = spawn_on(c->pty.slave, cmd, "spawn " + argv[0]);
  { platform::PtySlave drop = std::move(c->pty.slave); }
  return c;
}

namespace {

// Reads into `buf` with `read_some` (bytes read, 0 at the end or on a
// failure) until the expected bytes are complete, checking them as they come.
template <class ReadSome>
void read_checked(std::vector<unsigned char> buf, const Work::Expected& exp, bool cheap, ClientView& v,
                  ReadSome read_some) {
  // `buf` is owned by this call and handed to read_some by reference on each read.
  Check check(exp, cheap);
  while (!check.complete()) {
    const std::size_t n = read_some(buf);
    if (n == 0) break;
    check.add(buf.data(), n);
    ++v.chunks;
  }
  v.done = Clk::now();
  v.complete = check.complete();
  v.got = check.got();
  v.sound = check.sound();
}

}  // namespace

// A failed read returns 0, which ends read_checked's loop the same way the end of output does.
void read_pty(platform::PtyReader& reader, const Work::Expected& exp, bool cheap, ClientView& v) {
  read_checked(std::vector<unsigned char>(8192), exp, cheap, v, [&](std::vector<unsigned char>& buf) {
    auto got = reader.read(std::as_writable_bytes(std::span(buf)));
    return got ? *got : std::size_t{0};
  });
}

// Collects output until the clear sequence appears. Bytes after it would be stream data consumed
// here and lost to the check, so the function dies unless the collected bytes end with that
// sequence.
void await_dtach_attach(PtyClient& c) {
  std::string acc;
  std::vector<std::byte> buf(256);
  while (acc.find("\x1b[J") == std::string::npos) {
    auto got = c.reader->read(buf);
    if (!got || *got == 0) die("dtach client ended before attaching");
    acc.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  if (!acc.ends_with("\x1b[J")) die("dtach client wrote more than its clear");
}

std::vector<std::string> dtach_master(const fs::path& sock, const std::string& script) {
  return {"dtach", "-N", sock.string(), "-E", "-r", "none", "/bin/sh", "-c", script};
}

namespace {

// dtach's packet and its types (as its attach client sends them).
struct DtachPacket {
  unsigned char type = 0;
  unsigned char len = 0;
  winsize ws{};
};
// The packet is two bytes followed by a winsize of four unsigned shorts, 10 bytes with no padding.
// The assert keeps that layout.
static_assert(sizeof(DtachPacket) == 10);
constexpr unsigned char kDtachAttach = 1;
constexpr unsigned char kDtachWinch = 3;

}  // namespace

// Acts as dtach's attach client on the master's socket: it sends the attach packet, then a
// window-size packet with kRows and kCols. A refused connection is retried every 500 µs for up to
// 10 s, and any other error dies.
int dtach_socket_attach(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size check leaves room for the terminating zero. Because addr is zero-filled, the memcpy
  // needs no terminator of its own.
  if (sock.native().size() >= sizeof addr.sun_path) die("dtach socket path too long");
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // The socket's file is there a moment before the master listens on it.
  const auto t0 = Clk::now();
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != ECONNREFUSED || since(t0) > 10) die(fmt::format("connect to dtach: {}", std::strerror(errno)));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  DtachPacket attach{kDtachAttach, 0, {}};
  DtachPacket winch{kDtachWinch, 0, {}};
  winch.ws.ws_row = kRows;
  winch.ws.ws_col = kCols;
  // The attach packet goes first, then the window size.
  write_all(fd, std::string_view(reinterpret_cast<const char*>(&attach), sizeof attach));
  write_all(fd, std::string_view(reinterpret_cast<const char*>(&winch), sizeof winch));
  return fd;
}

// Makes the script poll every 0.01 s until the pty's size equals kRows by kCols, which shows that
// the window-size packet took effect. Only then does the script run.
std::string after_dtach_attach(const std::string& script) {
  return fmt::format("while [ \"$(stty size)\" != \"{} {}\" ]; do sleep 0.01; done; {}", kRows, kCols, script);
}

void read_socket(int fd, const Work::Expected& exp, bool cheap, ClientView& v) {
  // As the broker's client reads: up to its 1 MiB buffer at once, giving up
  // after as long without a byte.
  read_checked(std::vector<unsigned char>(1 << 20), exp, cheap, v, [&](std::vector<unsigned char>& buf) {
    // A negative return and zero both become 0, which ends the read loop.
    const ssize_t n = read_socket_some(fd, buf.data(), buf.size(), 20000);
    return n > 0 ? std::size_t(n) : std::size_t{0};
  });
}

// The master starts with the child blocked on the fifo. Each client attaches through "dtach -a" on
// a pty of its own and is confirmed attached. All reader threads start before release().
StreamRun dtach_stream(Work& w, std::uint64_t mib, int clients, bool cheap) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  auto done = w.fresh("done");
  auto sock = w.fresh("dtach.sock");
  Proc master = spawn_proc(dtach_master(sock, cat_child(fifo, file, done)), false, false);
  if (!wait_file(sock, 10)) die("dtach did not come up");
  std::vector<std::unique_ptr<PtyClient>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(pty_client({"dtach", "-a", sock.string(), "-E", "-r", "none"}));
    await_dtach_attach(*cs.back());
  }
  std::vector<ClientView> views(cs.size());
  std::vector<benchcleanup::Thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_pty(*cs[i]->reader, exp, cheap, views[i]); });
  const double cpu0 = proc_cpu(master.pid);
  const auto t0 = release(fifo);
  StreamRun r;
  if (clients == 0) {
    await_child(r, done, 120, t0);
  } else {
    // A client that lost bytes never completes: end it once the child is done.
    wait_file(done, 120);
    benchcleanup::Thread watchdog([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      // Killing a client process ends its pty, so its reader thread's read fails and that thread
      // finishes.
      for (auto& c : cs) ::kill(pid_t(c->child.id()), SIGKILL);
    });
    for (auto& t : threads) t.join();
    watchdog.join();
  }
  // The master's CPU is read after the readers are joined or the child is done.
  r.server_cpu = proc_cpu(master.pid) - cpu0;
  finish_stream(r, views, t0, exp.bytes);
  ::kill(master.pid, SIGTERM);
  wait_proc(master.pid);
  // The clients may already have been killed by the watchdog. SIGKILL is sent again and each one
  // is reaped.
  for (auto& c : cs) {
    ::kill(pid_t(c->child.id()), SIGKILL);
    wait_child(c->child);
  }
  return r;
}

Tmux tmux_start(Work& w, const std::string& session, const std::string& script) {
  // The server name joins this process's pid with a fresh name, so each run gets a server of its
  // own.
  Tmux t{fmt::format("qelbench-{}-{}", ::getpid(), w.fresh("t").filename().string())};
  wait_proc(spawn_proc(t.cmd({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", script}), false, false).pid);
  // The pid that display prints for the session is taken as the server's pid, and a value of zero
  // or less means tmux did not come up.
  auto pid = run_capture(t.cmd({"display", "-p", "-t", session, "#{pid}"}));
  t.server = pid_t(std::atoi(pid.c_str()));
  if (t.server <= 0) die("tmux did not come up");
  benchcleanup::watch(t.server);  // not our child: its own daemon
  return t;
}

void tmux_stop(const Tmux& t) {
  // kill-server runs to completion, and the pid is then dropped from the cleanup list so the way
  // out does not kill it later.
  wait_proc(spawn_proc(t.cmd({"kill-server"}), false, false).pid);
  benchcleanup::forget(t.server);
}

std::unique_ptr<TmuxControl> tmux_control(const Tmux& t, const std::string& session) {
  return std::make_unique<TmuxControl>(spawn_proc(t.cmd({"-C", "attach", "-t", session}), true, true));
}

// Unlike read_qel, this has no sequence numbers to check. It stops on completion or when
// next_output returns false.
void read_tmux(TmuxControl& c, const Work::Expected& exp, bool cheap, ClientView& v) {
  Check check(exp, cheap);
  std::string out;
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
  Tmux t = tmux_start(w, "b", cat_child(fifo, file, done));
  std::vector<std::unique_ptr<TmuxControl>> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(tmux_control(t, "b"));
  // A fixed 300 ms pause is the only wait for the control clients to attach before release().
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached
  std::vector<ClientView> views(cs.size());
  std::vector<benchcleanup::Thread> threads;
  for (std::size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_tmux(*cs[i], exp, cheap, views[i]); });
  const double cpu0 = proc_cpu(t.server);
  const auto t0 = release(fifo);
  StreamRun r;
  // With no clients, the child gets up to 300 s to finish.
  if (clients == 0) await_child(r, done, 300, t0);
  for (auto& th : threads) th.join();
  r.server_cpu = proc_cpu(t.server) - cpu0;
  finish_stream(r, views, t0, exp.bytes);
  // The control clients are ended before the server is killed.
  cs.clear();
  tmux_stop(t);
  return r;
}

}  // namespace brokerbench
