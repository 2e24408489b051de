#include "daemon/session.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "daemon/testing/fake_publisher.h"
#include "daemon/testing/fake_threads.h"
#include "proto/testing/bytes.h"
#include "proto/testing/eventually.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using R = SubscribeOutcome;
using testing::patterned;

// One client connection: the broker's ConnWriter on one end of a socket
// pair, the test reading frames on the other.
struct Peer {
  ConnWriterPtr writer;
  platform::Stream far;

  static Peer make() {
    auto pair = platform::stream_pair();
    if (!pair) ADD_FAILURE() << pair.error().text;
    // A bound on every read, so a missing frame fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(pair->second.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return Peer{std::make_shared<ConnWriter>(pair->first), pair->second};
  }

  Envelope read() const {
    auto env = codec::read_frame(far);
    if (!env) {
      ADD_FAILURE() << "read_frame: " << env.error().text;
      return Envelope::make("<none>");
    }
    return *env;
  }
  // The seq of the next frame, which must be "output".
  std::uint64_t read_seq() const {
    auto env = read();
    EXPECT_EQ(env.kind, "output");
    return env.payload.value("seq", std::uint64_t{UINT64_MAX});
  }
};

std::vector<std::byte> chunk(std::size_t n, char fill = 'x') {
  return std::vector<std::byte>(n, std::byte(fill));
}

constexpr std::size_t kBigChunk = 8192;  // bytes; fills a socket buffer in a few frames

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<SharedSession> make(std::string endpoint = "ep", std::size_t ring_cap = 4096) {
    return std::make_shared<SharedSession>(7, ring_cap, std::move(endpoint), 24, 80, clock_, pub_, threads_);
  }
  void feed(SharedSession& s, std::size_t n, std::size_t bytes = 1) {
    auto c = chunk(bytes);
    for (std::size_t i = 0; i < n; ++i) broker::on_surface_output(s, c);
  }

  ManualClock clock_;
  testing::FakePublisher pub_;
  testing::SwitchableThreads threads_;
};

TEST(OutputRingTest, KeepsTheLastCapEntries) {
  OutputRing ring(4);
  const std::byte f[] = {std::byte('f')};
  for (std::uint64_t s = 0; s < 10; ++s) ring.push(s, f);
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.first_seq(), 6u);
  struct Row {
    std::uint64_t from;
    std::vector<std::uint64_t> want;
  };
  const Row rows[] = {{0, {6, 7, 8, 9}}, {7, {7, 8, 9}}, {9, {9}}, {10, {}}, {UINT64_MAX, {}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.from);
    std::vector<std::uint64_t> got;
    for (const auto& e : ring.since(r.from).entries) got.push_back(e.seq);
    EXPECT_EQ(got, r.want);
  }
}

// The ring copies each chunk's bytes into blocks it reuses as old chunks
// go; a snapshot keeps its bytes however much is pushed after it.
TEST(OutputRingTest, SnapshotBytesSurviveLaterPushesAndBlockReuse) {
  OutputRing ring(64);
  auto len = [](std::uint64_t seq) { return std::size_t{1} + (seq * 977) % 8192; };
  std::uint64_t seq = 0;
  for (; seq < 200; ++seq) ring.push(seq, patterned(seq, len(seq)));
  auto snap = ring.since(150);
  // Enough to cycle every block of the ring many times over.
  for (; seq < 5000; ++seq) ring.push(seq, patterned(seq, len(seq)));
  ASSERT_EQ(snap.entries.size(), 64u - 14u);
  for (const auto& e : snap.entries) {
    auto want = patterned(e.seq, len(e.seq));
    ASSERT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), want.begin(), want.end())) << e.seq;
  }
  auto now = ring.since(0);
  ASSERT_EQ(now.entries.size(), 64u);
  EXPECT_EQ(now.entries.front().seq, 5000u - 64u);
  for (const auto& e : now.entries) {
    auto want = patterned(e.seq, len(e.seq));
    ASSERT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), want.begin(), want.end())) << e.seq;
  }
}

// A ring's first block costs only the pages its chunks touch; the next is
// faulted in whole as soon as it is taken.
TEST(OutputRingTest, OnlyTheFirstBlockFaultsInAsItFills) {
  OutputRing ring(4096);
  ring.push(0, patterned(0, 1000));
  auto snap = ring.since(0);
  ASSERT_EQ(snap.blocks.size(), 1u);
  EXPECT_LT(snap.blocks[0]->memory.pages.resident_bytes(), RingBlock::kBytes / 4);
  std::uint64_t seq = 1;
  for (; ring.since(0).blocks.size() < 2; ++seq) ring.push(seq, patterned(seq, 1000));
  snap = ring.since(0);
  const auto& second = snap.blocks[1]->memory.pages;
  EXPECT_EQ(second.resident_bytes(), second.size());
}

// A chunk larger than a block gets a block of its own size.
TEST(OutputRingTest, ChunkLargerThanABlockIsKeptWhole) {
  OutputRing ring(4);
  const auto big = patterned(1, RingBlock::kBytes + 5);
  ring.push(0, patterned(0, 10));
  ring.push(1, big);
  ring.push(2, patterned(2, 10));
  auto snap = ring.since(1);
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_TRUE(std::equal(snap.entries[0].bytes.begin(), snap.entries[0].bytes.end(), big.begin(), big.end()));
}

TEST(ResumeSeqTest, AdvanceAndBump) {
  std::atomic<std::uint64_t> r{0};
  broker::bump_resume_seq(r, 0);
  EXPECT_EQ(r.load(), 1u);
  broker::bump_resume_seq(r, 5);  // not contiguous: unchanged
  EXPECT_EQ(r.load(), 1u);
  broker::advance_resume_seq(r, 9);
  EXPECT_EQ(r.load(), 10u);
  broker::advance_resume_seq(r, 3);  // never decreases
  EXPECT_EQ(r.load(), 10u);
  broker::bump_resume_seq(r, 10);
  EXPECT_EQ(r.load(), 11u);
}

// The output event's wire form: keys in order, base64 payload.
TEST_F(SessionTest, OutputEventWireForm) {
  auto s = make();
  auto peer = Peer::make();
  s->lock()->attach_controller(peer.writer, std::nullopt, 0);
  const std::byte hi[] = {std::byte('h'), std::byte('i'), std::byte('\n')};
  broker::on_surface_output(*s, hi);
  broker::on_surface_output(*s, {});
  auto a = peer.read();
  EXPECT_EQ(a.kind, "output");
  EXPECT_EQ(a.payload.dump(), R"({"session_id":7,"seq":0,"data_b64":"aGkK"})");
  EXPECT_EQ(peer.read().payload.dump(), R"({"session_id":7,"seq":1,"data_b64":""})");
}

// Chunks read with more output behind them wake no writer; the next chunk
// that does brings every held-back one to the controller and each viewer.
TEST_F(SessionTest, HeldBackChunksReachEverySubscriberWithTheNextChunkThatWakes) {
  auto s = make();
  auto ctl = Peer::make();
  auto viewer = Peer::make();
  s->lock()->attach_controller(ctl.writer, std::nullopt, 0);
  s->lock()->attach_viewer(viewer.writer, 0);
  EXPECT_EQ(viewer.read().kind, "size");
  broker::on_surface_output(*s, chunk(1));
  EXPECT_EQ(ctl.read_seq(), 0u);
  EXPECT_EQ(viewer.read_seq(), 0u);
  // Both writers asleep on their empty queues, so the next chunks wake nobody.
  ASSERT_TRUE(testing::eventually([&] { return s->lock()->writers_asleep() == 2; }));
  for (int i = 0; i < 3; ++i) broker::on_surface_output(*s, chunk(1), Wake::Later);
  broker::on_surface_output(*s, chunk(1));
  for (std::uint64_t want = 1; want <= 4; ++want) {
    EXPECT_EQ(ctl.read_seq(), want);
    EXPECT_EQ(viewer.read_seq(), want);
  }
  // A burst whose end never comes as a chunk: the reader's release.
  ASSERT_TRUE(testing::eventually([&] { return s->lock()->writers_asleep() == 2; }));
  for (int i = 0; i < 2; ++i) broker::on_surface_output(*s, chunk(1), Wake::Later);
  broker::output_release(s)();
  for (std::uint64_t want = 5; want <= 6; ++want) {
    EXPECT_EQ(ctl.read_seq(), want);
    EXPECT_EQ(viewer.read_seq(), want);
  }
}

// After 5000 chunks a ring of 4096 holds 904..4999: a controller from 0
// replays from 904 and continues live; resume_seq follows what was written.
TEST_F(SessionTest, ReplayAfterRingOverflowStartsAt904) {
  auto s = make();
  feed(*s, 5000);
  EXPECT_EQ(s->lock()->ring().first_seq(), 904u);
  auto ctl = Peer::make();
  s->lock()->attach_controller(ctl.writer, std::nullopt, 0);
  broker::on_surface_output(*s, chunk(1));
  for (std::uint64_t want = 904; want <= 5000; ++want) ASSERT_EQ(ctl.read_seq(), want);

  auto viewer = Peer::make();
  s->lock()->attach_viewer(viewer.writer, 4998);
  EXPECT_EQ(viewer.read().kind, "size");
  EXPECT_EQ(viewer.read_seq(), 4998u);
  EXPECT_EQ(viewer.read_seq(), 4999u);
  EXPECT_EQ(viewer.read_seq(), 5000u);
  // The writer moves resume_seq just after each write returns.
  EXPECT_TRUE(testing::eventually([&] { return s->lock()->resume_seq() == 5001u; }));
  EXPECT_EQ(s->lock()->resume_seq(), 5001u);
}

TEST_F(SessionTest, FromSeqAboveNextSeqReplaysNothingAndGoesLive) {
  auto s = make();
  feed(*s, 3);
  auto ctl = Peer::make();
  s->lock()->attach_controller(ctl.writer, std::nullopt, 100);
  broker::on_surface_output(*s, chunk(1));
  EXPECT_EQ(ctl.read_seq(), 3u);
}

// A successor subscribing "control" without by while output flows gets every
// chunk from its from_seq on exactly once and in order.
TEST_F(SessionTest, HandoffLosesAndRepeatsNothing) {
  auto s = make();
  auto old_brain = Peer::make();
  s->lock()->attach_controller(old_brain.writer, std::nullopt, 0);
  constexpr std::uint64_t kTotal = 3000;
  std::thread producer([&] { feed(*s, kTotal, 16); });

  // The old brain reads a while; its snapshot says where to resume.
  std::uint64_t next = 0;
  for (; next < 500; ++next) ASSERT_EQ(old_brain.read_seq(), next);

  auto successor = Peer::make();
  auto outcome = s->lock()->subscribe(successor.writer, next, AttachIntent::Control, std::nullopt);
  EXPECT_EQ(outcome->kind, R::Controller);
  producer.join();
  for (std::uint64_t want = next; want < kTotal; ++want) ASSERT_EQ(successor.read_seq(), want);
  EXPECT_TRUE(s->lock()->is_controlled_by_conn(successor.writer));
  EXPECT_FALSE(s->lock()->is_controlled_by_conn(old_brain.writer));
}

// A replay larger than one batch reaches a controller and a viewer whole,
// in order, with each chunk's own bytes; resume_seq ends past the last.
TEST_F(SessionTest, ReplayOfManyBatchesKeepsEveryChunk) {
  auto s = make("ep", 200);
  constexpr std::uint64_t kTotal = 300;
  auto bytes_of = [](std::uint64_t seq) { return chunk(1 + (seq * 977) % kBigChunk, char('a' + seq % 26)); };
  for (std::uint64_t seq = 0; seq < kTotal; ++seq) broker::on_surface_output(*s, bytes_of(seq));
  auto ctl = Peer::make();
  auto viewer = Peer::make();
  s->lock()->attach_controller(ctl.writer, std::nullopt, 0);
  s->lock()->attach_viewer(viewer.writer, 150);
  EXPECT_EQ(viewer.read().kind, "size");
  auto check = [&](const Peer& p, std::uint64_t from) {
    for (std::uint64_t want = from; want < kTotal; ++want) {
      auto env = p.read();
      ASSERT_EQ(env.payload.value("seq", std::uint64_t{UINT64_MAX}), want);
      auto want_bytes = bytes_of(want);
      const std::string raw(reinterpret_cast<const char*>(want_bytes.data()), want_bytes.size());
      ASSERT_EQ(env.payload.value("data_b64", std::string()), b64::encode(raw));
    }
  };
  check(ctl, kTotal - 200);
  check(viewer, 150);
  EXPECT_TRUE(testing::eventually([&] { return s->lock()->resume_seq() == kTotal; }));
  EXPECT_EQ(s->lock()->resume_seq(), kTotal);
}

TEST_F(SessionTest, ViewerCapAndTheUncappedPath) {
  auto s = make();
  std::vector<Peer> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(Peer::make());
    EXPECT_EQ(s->lock()->subscribe(viewers.back().writer, 0, AttachIntent::Viewer, std::nullopt)->kind,
              R::Viewer);
  }
  auto log = pub_.take();
  ASSERT_EQ(log.size(), 32u);
  EXPECT_EQ(log.back(), "ep viewer_count=32");

  auto extra = Peer::make();
  auto busy = s->lock()->subscribe(extra.writer, 0, AttachIntent::Viewer, std::nullopt);
  EXPECT_EQ(busy, (SubscribeOutcome{R::BusyControlled, "viewer cap reached"}));
  EXPECT_EQ(s->lock()->viewer_count(), 32u);
  EXPECT_TRUE(pub_.take().empty());  // a refused viewer publishes nothing

  auto holder = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(holder.writer, 0, AttachIntent::Take, "a")->kind, R::Controller);
  EXPECT_EQ(pub_.take(), std::vector<std::string>{"ep driven_by=a"});
  for (auto intent : {AttachIntent::Control, AttachIntent::Take}) {
    auto p = Peer::make();
    EXPECT_EQ(s->lock()->subscribe(p.writer, 0, intent, std::nullopt)->kind, R::Viewer);
  }
  EXPECT_EQ(s->lock()->viewer_count(), 34u);
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"ep viewer_count=33", "ep viewer_count=34"}));
}

// Without a thread for its writer a subscription is refused and nothing
// changes: no viewer, the holder keeps control and is not told "displaced".
TEST_F(SessionTest, WriterThatCannotStartIsRefusedAndChangesNothing) {
  auto s = make();
  auto holder = Peer::make();
  s->lock()->attach_controller(holder.writer, "a", 0);
  feed(*s, 1);
  ASSERT_EQ(holder.read_seq(), 0u);
  (void)pub_.take();

  threads_.failing = true;
  const std::string refused = std::string("cannot start a writer thread: ") + testing::kNoThreadText;
  struct Row {
    const char* name;
    AttachIntent intent;
    std::optional<std::string> by;
  };
  const Row rows[] = {
      {"viewer", AttachIntent::Viewer, std::nullopt},
      {"control without by", AttachIntent::Control, std::nullopt},
      {"control with the holder's by", AttachIntent::Control, "a"},
      {"take", AttachIntent::Take, "b"},
  };
  auto p = Peer::make();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = s->lock()->subscribe(p.writer, 0, r.intent, r.by);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), refused);
    EXPECT_EQ(p.writer->writer_count(), 0u);
  }
  EXPECT_EQ(s->lock()->attach_viewer(p.writer, 0), Session::Attached(std::unexpected(refused)));
  EXPECT_EQ(s->lock()->viewer_count(), 0u);
  EXPECT_TRUE(s->lock()->is_controlled_by_conn(holder.writer));
  EXPECT_EQ(s->lock()->controller_by(), "a");
  EXPECT_TRUE(pub_.take().empty());

  // The holder still gets live output, and nothing before it.
  threads_.failing = false;
  feed(*s, 1);
  EXPECT_EQ(holder.read_seq(), 1u);
  EXPECT_EQ(s->lock()->subscribe(p.writer, 0, AttachIntent::Viewer, std::nullopt)->kind, R::Viewer);
}

// One connection holds at most kMaxWritersPerConnection writer threads,
// across sessions; a place given back can be taken again.
TEST_F(SessionTest, OneConnectionHoldsABoundedNumberOfWriters) {
  auto s = make();
  auto p = Peer::make();
  std::vector<WriterSlot> held;
  for (std::size_t i = 0; i + 1 < kMaxWritersPerConnection; ++i) {
    auto slot = p.writer->claim_writer_slot(kMaxWritersPerConnection);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(s->lock()->subscribe(p.writer, 0, AttachIntent::Viewer, std::nullopt)->kind, R::Viewer);
  for (auto intent : {AttachIntent::Viewer, AttachIntent::Control}) {
    auto refused = s->lock()->subscribe(p.writer, 0, intent, "b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), too_many_writers_text());
  }
  EXPECT_EQ(s->lock()->viewer_count(), 1u);
  EXPECT_FALSE(s->lock()->has_controller());

  // Another connection is not affected.
  auto q = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(q.writer, 0, AttachIntent::Control, "b")->kind, R::Controller);
  held.pop_back();
  EXPECT_EQ(s->lock()->subscribe(p.writer, 0, AttachIntent::Viewer, std::nullopt)->kind, R::Viewer);
}

TEST_F(SessionTest, SubscribeRoleTable) {
  struct Row {
    const char* name;
    std::optional<std::string> holder_by;
    AttachIntent intent;
    std::optional<std::string> by;
    SubscribeOutcome want;
    std::optional<std::string> by_after;
  };
  const Row rows[] = {
      {"same by replaces", "a", AttachIntent::Control, "a", {R::Controller, ""}, "a"},
      {"both absent replaces", std::nullopt, AttachIntent::Control, std::nullopt, {R::Controller, ""}, std::nullopt},
      {"holder without by yields", std::nullopt, AttachIntent::Control, "b", {R::Controller, ""}, "b"},
      {"control against other by is busy", "a", AttachIntent::Control, "b", {R::BusyControlled, "a"}, "a"},
      {"take against other by takes", "a", AttachIntent::Take, "b", {R::TookControl, ""}, "b"},
      {"no by against a holder watches", "a", AttachIntent::Control, std::nullopt, {R::Viewer, ""}, "a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = make();
    auto first = Peer::make();
    auto second = Peer::make();
    s->lock()->attach_controller(first.writer, r.holder_by, 0);
    EXPECT_EQ(s->lock()->subscribe(second.writer, 0, r.intent, r.by), r.want);
    EXPECT_EQ(s->lock()->controller_by(), r.by_after);
  }
}

// "take" with a different by: the old controller gets its queued output, then
// "displaced"; "control" from a third label is turned away.
TEST_F(SessionTest, TakeDisplacesAfterQueuedFrames) {
  auto s = make();
  auto a = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(a.writer, 0, AttachIntent::Control, "a")->kind, R::Controller);
  feed(*s, 3);
  auto b = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(b.writer, 3, AttachIntent::Take, "b")->kind, R::TookControl);
  feed(*s, 1);

  for (std::uint64_t want = 0; want < 3; ++want) EXPECT_EQ(a.read_seq(), want);
  auto displaced = a.read();
  EXPECT_EQ(displaced.kind, "displaced");
  EXPECT_EQ(displaced.payload.dump(), R"({"session_id":7,"by":"b"})");
  EXPECT_EQ(b.read_seq(), 3u);

  auto c = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(c.writer, 0, AttachIntent::Control, "c"),
            (SubscribeOutcome{R::BusyControlled, "b"}));
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"ep driven_by=a", "ep driven_by=b"}));
}

// Viewers whose writers are stuck on an unread connection: the chunk that
// finds their 256-frame queues full evicts both with one viewer_count update,
// and each later gets "viewer_evicted" after what was queued.
TEST_F(SessionTest, FullViewerQueuesAreEvictedInOneBatch) {
  auto s = make();
  // A backlog well above the socket buffer keeps each writer blocked in it.
  feed(*s, 100, kBigChunk);
  auto v1 = Peer::make();
  auto v2 = Peer::make();
  auto ctl = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(v1.writer, 0, AttachIntent::Viewer, std::nullopt)->kind, R::Viewer);
  EXPECT_EQ(s->lock()->subscribe(v2.writer, 0, AttachIntent::Viewer, std::nullopt)->kind, R::Viewer);
  s->lock()->attach_controller(ctl.writer, std::nullopt, 100);
  pub_.take();

  feed(*s, kViewerQueueFrames);
  EXPECT_EQ(s->lock()->viewer_count(), 2u);
  EXPECT_TRUE(pub_.take().empty());
  feed(*s, 1);
  EXPECT_EQ(s->lock()->viewer_count(), 0u);
  EXPECT_EQ(pub_.take(), std::vector<std::string>{"ep viewer_count=0"});
  EXPECT_TRUE(s->lock()->has_controller());

  for (const Peer* v : {&v1, &v2}) {
    EXPECT_EQ(v->read().kind, "size");
    for (std::uint64_t want = 0; want < 100 + kViewerQueueFrames; ++want) ASSERT_EQ(v->read_seq(), want);
    auto last = v->read();
    EXPECT_EQ(last.kind, "viewer_evicted");
    EXPECT_EQ(last.payload.dump(), R"({"session_id":7})");
  }
  for (std::uint64_t want = 100; want <= 100 + kViewerQueueFrames; ++want) ASSERT_EQ(ctl.read_seq(), want);
}

// A controller that stops reading keeps its role while its queue has been
// full for less than 5 s since the last accepted chunk; the first chunk at
// 5 s or more clears it, unless a newer controller attached in between.
TEST_F(SessionTest, StalledControllerIsClearedAfterFiveSeconds) {
  auto s = make();
  feed(*s, 100, kBigChunk);
  auto stuck = Peer::make();
  EXPECT_EQ(s->lock()->subscribe(stuck.writer, 0, AttachIntent::Control, "slow")->kind, R::Controller);
  pub_.take();

  feed(*s, kControllerQueueFrames);  // all accepted at the same instant
  auto verdict = s->lock()->on_output(chunk(1));
  EXPECT_FALSE(verdict.drop_controller);  // full, skipped, but not yet stalled
  clock_.advance(4999ms);
  EXPECT_FALSE(s->lock()->on_output(chunk(1)).drop_controller);
  clock_.advance(1ms);
  verdict = s->lock()->on_output(chunk(1));
  EXPECT_TRUE(verdict.drop_controller);

  // A newer controller between the two lock holds stays.
  auto newer = Peer::make();
  s->lock()->attach_controller(newer.writer, "fresh", 0);
  s->lock()->clear_controller_if_epoch(verdict.epoch);
  EXPECT_EQ(s->lock()->controller_by(), "fresh");

  // Through the sink, a stall clears the controller and driven_by goes.
  pub_.take();
  auto s2 = make("ep2");
  feed(*s2, 100, kBigChunk);
  auto stuck2 = Peer::make();
  s2->lock()->attach_controller(stuck2.writer, "slow", 0);
  feed(*s2, kControllerQueueFrames + 1);
  clock_.advance(5s);
  EXPECT_TRUE(s2->lock()->has_controller());
  feed(*s2, 1);
  EXPECT_FALSE(s2->lock()->has_controller());
  EXPECT_EQ(pub_.take(), (std::vector<std::string>{"ep2 driven_by=slow", "ep2 driven_by=<absent>"}));
}

// A controller whose connection is gone is cleared by the next chunk after
// its writer noticed.
TEST_F(SessionTest, VanishedControllerIsClearedByTheNextChunk) {
  auto s = make();
  auto gone = Peer::make();
  s->lock()->attach_controller(gone.writer, std::nullopt, 0);
  gone.far = platform::Stream();  // the client closes its end
  // The writer needs a failed write to notice, so chunks keep coming.
  EXPECT_TRUE(testing::eventually([&] {
    feed(*s, 1);
    return !s->lock()->has_controller();
  }));
}

TEST_F(SessionTest, ResizeGoesToViewersOnlyAndOnlyTheControllerMayResize) {
  auto s = make();
  auto ctl = Peer::make();
  auto viewer = Peer::make();
  auto stranger = Peer::make();
  s->lock()->attach_controller(ctl.writer, std::nullopt, 0);
  s->lock()->attach_viewer(viewer.writer, 0);
  EXPECT_TRUE(s->lock()->is_controlled_by_conn(ctl.writer));
  EXPECT_FALSE(s->lock()->is_controlled_by_conn(viewer.writer));
  EXPECT_FALSE(s->lock()->is_controlled_by_conn(stranger.writer));

  s->lock()->resize(30, 100);
  feed(*s, 1);
  EXPECT_EQ(ctl.read_seq(), 0u);  // no "size" before it
  EXPECT_EQ(viewer.read().payload.dump(), R"({"session_id":7,"rows":24,"cols":80})");
  EXPECT_EQ(viewer.read().payload.dump(), R"({"session_id":7,"rows":30,"cols":100})");
  EXPECT_EQ(viewer.read_seq(), 0u);
  EXPECT_EQ(s->lock()->rows(), 30);
  EXPECT_EQ(s->lock()->cols(), 100);
}

TEST_F(SessionTest, DetachConn) {
  auto s = make();
  auto ctl = Peer::make();
  auto viewer = Peer::make();
  auto stranger = Peer::make();
  s->lock()->attach_controller(ctl.writer, "a", 0);
  s->lock()->attach_viewer(viewer.writer, 0);
  s->lock()->attach_viewer(viewer.writer, 0);
  s->lock()->publish_viewer_count();
  pub_.take();

  s->lock()->detach_conn(stranger.writer);
  EXPECT_TRUE(pub_.take().empty());
  EXPECT_EQ(s->lock()->subscriber_writers().size(), 3u);

  s->lock()->detach_conn(viewer.writer);
  EXPECT_EQ(pub_.take(), std::vector<std::string>{"ep viewer_count=0"});
  s->lock()->detach_conn(ctl.writer);
  EXPECT_EQ(pub_.take(), std::vector<std::string>{"ep driven_by=<absent>"});
  EXPECT_TRUE(s->lock()->subscriber_writers().empty());
  // A detached viewer ends without "viewer_evicted".
  EXPECT_EQ(viewer.read().kind, "size");
  EXPECT_EQ(viewer.read().kind, "size");
  viewer.writer.reset();
  auto end = codec::read_frame(viewer.far);
  EXPECT_FALSE(end.has_value());
}

TEST_F(SessionTest, EmptyEndpointPublishesNothing) {
  auto s = make("");
  auto p = Peer::make();
  s->lock()->subscribe(p.writer, 0, AttachIntent::Viewer, std::nullopt);
  s->lock()->subscribe(p.writer, 0, AttachIntent::Control, "x");
  s->lock()->detach_conn(p.writer);
  EXPECT_TRUE(pub_.take().empty());
}

// A controller writer replaying for a superseded epoch writes nothing.
TEST(ControllerWriterTest, StopsReplayWhenANewerControllerOwnsTheSession) {
  auto peer = Peer::make();
  auto frame = broker::encode_once(Envelope::make("output", Json::object()), "OutputEvent");
  OutputRing ring(4);
  const std::byte b[] = {std::byte('b')};
  ring.push(0, b);
  ring.push(1, b);
  auto snapshot = ring.since(0);
  auto rx = std::make_shared<ControllerQueue>(4);
  ASSERT_EQ(rx->try_send(ControllerMsg::output(frame, 2)), OfferResult::Accepted);
  auto resume = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(2);
  broker::controller_writer_thread(7, peer.writer, snapshot, rx, resume, 1, epoch);
  EXPECT_EQ(resume->load(), 0u);
  EXPECT_EQ(rx->try_send(ControllerMsg::output(frame, 3)), OfferResult::Closed);
  peer.writer.reset();
  EXPECT_FALSE(codec::read_frame(peer.far).has_value());
}

}  // namespace
}  // namespace qel
