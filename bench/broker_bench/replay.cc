// Replay of a full ring to a successor controller.

#include "harness.h"

namespace brokerbench {
namespace {

struct Replay {
  double first_ms = 0;
  double mb_s = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  double stream_mb_s = 0;    // from the first replayed frame to the last
  double client_cpu_ms = 0;  // the reading client's own CPU, decoding and checking
  bool sound = true;
};

Replay qel_replay(Work& w) {
  const std::uint64_t mib = 32;
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  QelClient c0;
  const std::uint64_t sid = spawn_session(c0, cat_child(fifo, file, w.fresh("done")));
  release(fifo);
  Drained d = drain_until(c0, exp.bytes, 4096);
  if (d.chunks < 4096) broker_fault("the ring did not fill");
  // The ring holds the stream's last d.held bytes.
  const std::string& stream = w.delivered(mib);
  if (stream.size() != exp.bytes || d.held > stream.size()) broker_fault("the drained stream is not the file");
  const std::string_view tail = std::string_view(stream).substr(stream.size() - d.held);
  QelClient c1;
  const double cpu0 = thread_cpu_fine();
  const auto t0 = Clk::now();
  subscribe(c1, sid, AttachIntent::Control, 0);
  Replay r;
  std::optional<std::uint64_t> next;
  Clk::time_point t_first;
  std::uint64_t first_bytes = 0;
  QelClient::Event ev;
  while (c1.next(ev, 20000)) {
    if (ev.kind != "output") continue;
    if (!next) {
      t_first = Clk::now();
      r.first_ms = Seconds(t_first - t0).count() * 1e3;
      first_bytes = ev.data.size();
    }
    if (next && ev.seq != *next) r.sound = false;
    next = ev.seq + 1;
    if (r.bytes > tail.size() || ev.data.size() > tail.size() - r.bytes ||
        std::memcmp(ev.data.data(), tail.data() + r.bytes, ev.data.size()) != 0) {
      r.sound = false;
    }
    r.bytes += ev.data.size();
    ++r.frames;
    if (ev.seq == d.last_seq) break;
  }
  r.mb_s = double(r.bytes) / since(t0) / 1e6;
  r.stream_mb_s = double(r.bytes - first_bytes) / since(t_first) / 1e6;
  r.client_cpu_ms = (thread_cpu_fine() - cpu0) * 1e3;
  if (r.frames != 4096 || r.bytes != d.held) r.sound = false;
  kill_session(sid);
  return r;
}

}  // namespace

void run_replay(const Round& rd) {
  Table& t = rd.t;
  Replay r = qel_replay(rd.w);
  t.add("R1 replay of a full ring", "MB/s", "qel", r.mb_s);
  t.add("R1 first replayed frame", "ms", "qel", r.first_ms);
  t.add("R1 after the first frame", "MB/s", "qel", r.stream_mb_s);
  // The ring's bytes depend on the pty's chunk sizes (larger on a busy
  // machine); the client's CPU shows whether it, not the broker, bounds.
  t.add("R1 ring bytes", "MB", "qel", double(r.bytes) / 1e6);
  t.add("R1 client CPU", "ms", "qel", r.client_cpu_ms);
  if (!r.sound) t.fault("R1: the replay was not the ring's 4096 chunks in order, byte for byte");
}

}  // namespace brokerbench
