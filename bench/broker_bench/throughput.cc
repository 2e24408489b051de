// Throughput: one client (T1), the server's CPU per GB (T2), ingest with no client (T3).

#include "harness.h"

namespace brokerbench {

namespace {

// The rate is the expected bytes over r.seconds, even when the run was unsound, which adds a note
// instead. For example, 33554432 bytes in 0.5 s give about 67.1 MB/s.
void stream_rows(Table& t, const std::string& tag, const std::string& peer, const StreamRun& r, std::uint64_t bytes) {
  t.add(tag + " MB/s", "MB/s", peer, double(bytes) / r.seconds / 1e6);
  if (!r.sound) t.unsound(tag, peer, r.note);
}

}  // namespace

void run_throughput(const Round& rd) {
  const Options& o = rd.o;
  Work& w = rd.w;
  Table& t = rd.t;
  if (o.wants("t1")) {
    for (auto mib : o.t1_mib) {
      const auto& exp = w.expected(mib);
      const std::string tag = fmt::format("T1 {} MiB", mib);
      for (auto& p : rd.order) {
        StreamRun r;
        if (p == "raw") r = raw_stream(w, mib, true);
        // qel's run has no viewers, and its spawning client does the reading.
        if (p == "qel") r = qel_stream(w, rd.b, mib, 0, true, false);
        if (p == "dtach") r = dtach_stream(w, mib, 1, false);
        if (p == "tmux") r = tmux_stream(w, mib, 1, false);
        stream_rows(t, tag, p, r, exp.bytes);
        // The rate is server CPU seconds per GB. For example, 0.2 s over 33554432 bytes gives
        // about 5.96 s/GB. The raw path is skipped here and reported from its unhashed run below.
        if (p != "raw") t.add(fmt::format("T2 {} MiB server CPU", mib), "s/GB", p, r.server_cpu / (double(exp.bytes) / 1e9));
      }
    }
  }
  // The no-client ingest runs whenever t1 or t3 is wanted, on the first T1 size. raw reads without
  // hashing here.
  if (o.wants("t3") || o.wants("t1")) {
    const std::uint64_t mib = o.t1_mib.front();
    const auto& exp = w.expected(mib);
    for (auto& p : rd.order) {
      StreamRun r;
      if (p == "raw") r = raw_stream(w, mib, false);
      if (p == "qel") r = qel_stream(w, rd.b, mib, 0, false, false);
      if (p == "dtach") r = dtach_stream(w, mib, 0, false);
      if (p == "tmux") r = tmux_stream(w, mib, 0, false);
      stream_rows(t, fmt::format("T3 ingest {} MiB", mib), p, r, exp.bytes);
      // raw's CPU comes from this run, where its reading thread only counts bytes.
      if (p == "raw") t.add(fmt::format("T2 {} MiB server CPU", mib), "s/GB", p, r.server_cpu / (double(exp.bytes) / 1e9));
    }
  }
}

}  // namespace brokerbench
