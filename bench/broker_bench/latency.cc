// Keystroke echo round trips, alone (L1) and next to a flooding neighbour.

#include "cleanup.h"
#include "harness.h"

namespace brokerbench {
namespace {

constexpr std::string_view kEchoScript = "stty -echo; echo READY; exec cat";

struct Latencies {
  std::vector<double> us;
  std::string lost;  // empty, or what went missing
  // Sorts a copy and takes index floor(q*n), clamped to the last element, so the stored order
  // stays as measured. For example, with 500 samples q=0.99 picks index 495 and q=0.5 picks index
  // 250; with no samples the result is 0.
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
  while (acc.find(want) == std::string::npos) {
    if (!read_more(acc)) return false;
  }
  // Drops everything up to and including the first match. Text read past it stays for the next
  // call, so one echo is never counted twice.
  acc.erase(0, acc.find(want) + want.size());
  return true;
}

// Waits for the shell's READY, then times `trips` keystrokes, each until its
// echo is back; `more` appends what the client reads next, `send` types one.
template <class ReadFn, class SendFn>
Latencies echo_trips(int trips, ReadFn more, SendFn send) {
  std::string acc;
  Latencies l;
  // If READY never arrives, `lost` is set and the loop below never runs, so the result has no
  // samples.
  if (!await_text(acc, "READY\r\n", more)) l.lost = "no READY before the first keystroke";
  for (int i = 0; l.lost.empty() && i < trips; ++i) {
    // The clock starts before the keystroke is written, so the write itself is part of the round
    // trip.
    const auto t0 = Clk::now();
    send();
    if (!await_text(acc, "x\r\n", more)) {
      l.lost = fmt::format("echo {} of {} never came back", i + 1, trips);
      break;
    }
    // Seconds are scaled to microseconds, the unit the table reports.
    l.us.push_back(since(t0) * 1e6);
  }
  return l;
}

// What a pseudo-terminal client reads next, appended to the text so far.
auto pty_more(PtyClient& c, std::vector<std::byte>& buf) {
  // Captures the client and buffer by reference, so both must outlive the returned reader. A
  // failed or zero-byte read returns false, which makes `await_text` give up.
  return [&c, &buf](std::string& a) {
    auto got = c.reader->read(buf);
    if (!got || *got == 0) return false;
    a.append(reinterpret_cast<const char*>(buf.data()), *got);
    return true;
  };
}

Latencies raw_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  // The child shell blocks on the fifo, so nothing is printed before this client is attached and
  // the fifo is released.
  auto c = pty_client({"/bin/sh", "-c", fmt::format("read _ < {}; {}", fifo.string(), kEchoScript)});
  release(fifo);
  std::vector<std::byte> buf(8192);
  auto more = pty_more(*c, buf);
  // The span holds just the two bytes of "x\n", not the terminating NUL.
  Latencies l = echo_trips(trips, more, [&] { (void)c->writer->write_all(std::as_bytes(std::span("x\n", 2))); });
  (void)c->child.killer().terminate();
  wait_child(c->child);
  return l;
}

Latencies qel_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  QelClient c;
  const std::uint64_t sid = spawn_session(c, fmt::format("read _ < {}; {}", fifo.string(), kEchoScript));
  release(fifo);
  QelClient::Event ev;
  auto more = [&](std::string& a) {
    // Events other than output are skipped. Only a false `next` ends the wait.
    while (c.next(ev, 20000)) {
      if (ev.kind == "output") {
        a.append(ev.data);
        return true;
      }
    }
    return false;
  };
  InputReq in;
  in.session_id = sid;
  in.data_b64 = b64::encode(std::string_view("x\n"));
  in.ack = false;
  Latencies l = echo_trips(trips, more, [&] { c.send(in); });
  kill_session(sid);
  return l;
}

Latencies dtach_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  auto sock = w.fresh("dtach.sock");
  // The master's child is also held on the fifo until the `dtach -a` client below has attached.
  Proc master = spawn_proc(dtach_master(sock, fmt::format("read _ < {}; {}", fifo.string(), kEchoScript)), false, false);
  if (!wait_file(sock, 10)) die("dtach did not come up");
  auto c = pty_client({"dtach", "-a", sock.string(), "-E", "-r", "none"});
  await_dtach_attach(*c);
  release(fifo);
  std::vector<std::byte> buf(8192);
  auto more = pty_more(*c, buf);
  Latencies l = echo_trips(trips, more, [&] { (void)c->writer->write_all(std::as_bytes(std::span("x\n", 2))); });
  ::kill(master.pid, SIGTERM);
  wait_proc(master.pid);
  ::kill(pid_t(c->child.id()), SIGKILL);
  wait_child(c->child);
  return l;
}

Latencies tmux_echo(Work& w, int trips) {
  auto fifo = w.fifo();
  Tmux t = tmux_start(w, "e", fmt::format("read _ < {}; {}", fifo.string(), kEchoScript));
  auto c = tmux_control(t, "e");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release(fifo);
  std::string out;
  auto more = [&](std::string& a) {
    if (!c->next_output(out)) return false;
    a += out;
    return true;
  };
  // Each keystroke is a `send-keys` command on the control connection, typing x and then Enter.
  Latencies l = echo_trips(trips, more, [&] { c->command("send-keys -t e x Enter"); });
  c.reset();
  tmux_stop(t);
  return l;
}

// Echo of one session while a neighbour floods its controller.
Latencies qel_echo_flooded(Work& w, int trips) {
  auto file = w.payload(16);
  auto fifo = w.fifo();
  QelClient flood;
  // The neighbour's child loops over the 16-unit payload file without end, once its fifo is
  // released.
  const std::uint64_t fsid = spawn_session(
      flood, fmt::format("read _ < {}; while :; do cat {}; done", fifo.string(), file.string()));
  std::uint64_t flooded = 0;
  // Counts the neighbour's output bytes so the run can prove that a flood took place. A false
  // `next` also ends the loop.
  benchcleanup::Thread drain([&](std::stop_token stop) {
    QelClient::Event ev;
    while (!stop.stop_requested() && flood.next(ev, 1000)) {
      if (ev.kind == "output") flooded += ev.data.size();
    }
  });
  release(fifo);
  // Gives the flood a head start before the echo is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The echo runs on its own client and session, separate from the flooding one.
  Latencies l = qel_echo(w, trips);
  drain.request_stop();
  kill_session(fsid);
  // Joined before `flooded` is read, so the count is final.
  drain.join();
  if (flooded == 0) broker_fault("the neighbour did not flood");
  return l;
}

}  // namespace

void run_latency(const Round& rd) {
  Table& t = rd.t;
  for (auto& p : rd.order) {
    Latencies l;
    // A peer name with no case here leaves `l` empty and is skipped below.
    if (p == "raw") l = raw_echo(rd.w, rd.o.l1_trips);
    if (p == "qel") l = qel_echo(rd.w, rd.o.l1_trips);
    if (p == "dtach") l = dtach_echo(rd.w, rd.o.l1_trips);
    if (p == "tmux") l = tmux_echo(rd.w, rd.o.l1_trips);
    if (!l.lost.empty()) {
      // Only the broker's loss counts as a fault, which makes the exit status 1. The other tools'
      // losses are reported as lost lines.
      if (p == "qel") t.fault("L1 qel: " + l.lost);
      else t.loss("L1 echo", p, " " + l.lost);
    }
    if (l.us.empty()) continue;
    t.add("L1 echo p50", "us", p, l.pct(0.5));
    t.add("L1 echo p99", "us", p, l.pct(0.99));
  }
}

void run_flood(const Round& rd) {
  Table& t = rd.t;
  // The flood scenario uses half of the L1 trip count.
  Latencies l = qel_echo_flooded(rd.w, rd.o.l1_trips / 2);
  if (!l.lost.empty()) t.fault("echo under flood: " + l.lost);
  t.add("echo under flood p50", "us", "qel", l.pct(0.5));
  t.add("echo under flood p99", "us", "qel", l.pct(0.99));
}

}  // namespace brokerbench
