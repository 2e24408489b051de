// Fan-out: 1, 8, 32 clients of one child.

#include "harness.h"

namespace brokerbench {

// For each client count in f1_viewers, runs every peer of this repetition's order on the same
// f1_mib payload and records three figures per run. Peer names other than the three handled here
// are skipped.
void run_fanout(const Round& rd) {
  const Options& o = rd.o;
  Work& w = rd.w;
  Table& t = rd.t;
  const auto& exp = w.expected(o.f1_mib);
  for (int n : o.f1_viewers) {
    for (auto& p : rd.order) {
      StreamRun r;
      // n clients: the spawning controller and n - 1 viewers.
      if (p == "qel") r = qel_stream(w, rd.b, o.f1_mib, n - 1, true, true);
      else if (p == "dtach") r = dtach_stream(w, o.f1_mib, n, true);
      else if (p == "tmux") r = tmux_stream(w, o.f1_mib, n, true);
      else continue;
      const std::string tag = fmt::format("F1 {} viewers", n);
      t.add(tag + " last", "s", p, r.seconds);
      // Counts every client's copy of the stream. For example, 8 clients each receiving 17,000,000
      // bytes in 2 s give 8 × 17e6 / 2 / 1e6 = 68 MB/s.
      t.add(tag + " aggregate", "MB/s", p, double(exp.bytes) * double(r.per_client.size()) / r.seconds / 1e6);
      t.add(tag + " server CPU", "s", p, r.server_cpu);
      // For "qel" this becomes a fault; for the other peers it becomes a reported loss line.
      if (!r.sound) t.unsound(tag, p, r.note);
    }
  }
}

}  // namespace brokerbench
