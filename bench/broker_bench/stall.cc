// A viewer that never reads next to a reading controller.

#include "harness.h"

namespace brokerbench {
namespace {

struct Stall {
  double mb_s = 0;
  double rss_growth_mib = 0;
  bool told = false;
  bool sound = false;
};

// A viewer subscribes but never reads while c0 reads the whole stream. The function reports c0's
// rate, the broker's RSS growth over the stream, and whether the stuck viewer, once read, holds a
// viewer_evicted event.
Stall qel_stall(Work& w, const BrokerProc& b, std::uint64_t mib) {
  auto file = w.payload(mib);
  const auto& exp = w.expected(mib);
  auto fifo = w.fifo();
  QelClient c0, stuck;
  const std::uint64_t sid = spawn_session(c0, cat_child(fifo, file, w.fresh("done")));
  subscribe(stuck, sid, AttachIntent::Viewer);
  // The baseline is read after the viewer subscribes and before any output flows.
  const double rss0 = double(proc_rss_kib(b.pid));
  ClientView v;
  const auto t0 = release(fifo);
  read_qel(c0, exp, false, v);
  Stall s;
  // The rate uses the expected bytes and c0's own end time, even when c0 fell short.
  s.mb_s = double(exp.bytes) / Seconds(v.done - t0).count() / 1e6;
  s.rss_growth_mib = (double(proc_rss_kib(b.pid)) - rss0) / 1024;
  s.sound = v.sound;
  QelClient::Event ev;
  // Reads the stuck viewer's queued events looking for eviction. The search ends at the first wait
  // of 3000 that yields nothing.
  while (stuck.next(ev, 3000)) {
    if (ev.kind == "viewer_evicted") {
      s.told = true;
      break;
    }
  }
  kill_session(sid);
  return s;
}

}  // namespace

void run_stall(const Round& rd) {
  Table& t = rd.t;
  Stall s = qel_stall(rd.w, rd.b, rd.o.t1_mib.front());
  t.add("stall: controller next to it", "MB/s", "qel", s.mb_s);
  t.add("stall: broker RSS growth", "MiB", "qel", s.rss_growth_mib);
  t.add("stall: viewer told evicted", "yes=1", "qel", s.told ? 1 : 0);
  if (!s.sound) t.fault("stall: the controller lost bytes");
}

}  // namespace brokerbench
