// The network host on its own: the bound text and its duration form, the
// backlog and presence histories with their one subscriber, the loopback
// connection and its stream pairs, and the operation bound against a peer
// that never answers.
#include "daemon/nethost.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/codec.h"
#include "daemon/nethost_state.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/fake_threads.h"
#include "daemon/testing/net_harness.h"
#include "platform/stream.h"

namespace qel {
namespace {

using testing::close_conns;
using testing::eventually;
using testing::make_host;
using testing::HostOptions;
using testing::unb64;

TEST(NetHostBound, DurationForm) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  const Case cases[] = {{0, "0ns"},        {1, "1ms"},       {250, "250ms"},   {999, "999ms"},
                        {1000, "1s"},      {1500, "1.5s"},   {2250, "2.25s"},  {2500, "2.5s"},
                        {1001, "1.001s"},  {30000, "30s"},   {61010, "61.01s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(nethost::format_duration(std::chrono::milliseconds(c.ms)), c.want);
  }
  EXPECT_EQ(nethost::bound_text(std::chrono::milliseconds(2500)),
            "broker QUIC op exceeded the 2.5s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary "
            "per-peer error");
}

// A client connection whose frames the test reads from the other end.
struct FakeClient {
  FakeClient() {
    auto pair = platform::stream_pair();
    EXPECT_TRUE(pair.has_value());
    writer = std::make_shared<ConnWriter>(std::move(pair->first));
    reader = std::move(pair->second);
  }
  Envelope next() {
    auto env = codec::read_frame(reader);
    EXPECT_TRUE(env.has_value());
    return env ? *env : Envelope::make("<closed>");
  }
  ConnWriterPtr writer;
  platform::Stream reader;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Pushes as a stream's reader does; these tests never run out of memory.
void keep(StreamState& st, std::span<const std::uint8_t> bytes) {
  EXPECT_NE(st.push(bytes), PushOutcome::NoMemory);
}

TEST(NetHostState, BacklogCapacityDecidesWhatAReplayHolds) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  struct Case {
    const char* name;
    std::size_t cap;
    std::uint64_t from;
    std::vector<std::uint64_t> replayed;
  };
  const Case cases[] = {
      {"cap 2 from 0", 2, 0, {3, 4}},
      {"cap 0 from 0", 0, 0, {}},
      {"cap 8 from 2", 8, 2, {2, 3, 4}},
      {"from beyond next_seq", 8, 9, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StreamState st(7, tc.cap);
    for (int i = 0; i < 5; ++i) keep(st, bytes_of(std::to_string(i)));
    st.finish();
    FakeClient c;
    (void)st.subscribe(lanes->acquire(c.writer), tc.from);
    for (auto want : tc.replayed) {
      auto env = c.next();
      EXPECT_EQ(env.kind, "net-stream-data");
      EXPECT_EQ(env.payload["seq"], want);
      EXPECT_EQ(unb64(env.payload["data_b64"].get<std::string>()), std::to_string(want));
    }
    auto eof = c.next();
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload.dump(), R"({"stream_id":7,"next_seq":5})");
    // Later chunks come live whatever from_seq was.
    keep(st, bytes_of("x"));
    auto live = c.next();
    EXPECT_EQ(live.payload["seq"], 5u);
  }
}

TEST(NetHostState, AStreamEndingWithoutDataSaysNextSeqZero) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  StreamState st(3, 4);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  st.finish();
  EXPECT_EQ(c.next().payload.dump(), R"({"stream_id":3,"next_seq":0})");
}

TEST(NetHostState, ASecondSubscriberReplacesTheFirstAndTheFirstsUnsubscribeLeavesIt) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  StreamState st(1, 4);
  FakeClient first, second;
  (void)st.subscribe(lanes->acquire(first.writer), 0);
  keep(st, bytes_of("a"));
  EXPECT_EQ(first.next().payload["seq"], 0u);
  auto old = st.subscribe(lanes->acquire(second.writer), 0);
  EXPECT_TRUE(old.has_value());
  EXPECT_EQ(second.next().payload["seq"], 0u);  // the replay
  EXPECT_FALSE(st.unsubscribe(first.writer).has_value());
  keep(st, bytes_of("b"));
  EXPECT_EQ(second.next().payload["seq"], 1u);
  EXPECT_TRUE(st.unsubscribe(second.writer).has_value());
  EXPECT_FALSE(st.subscriber.has_value());
}

TEST(NetHostState, PresenceReplaysFromTheOldestKeptEvent) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  PresenceState p;
  p.cap = 2;
  p.next_seq = 100;
  p.record("connected", 1, "aa");
  p.record("connected", 2, "bb");
  p.record("disconnected", 1, "aa");
  FakeClient c;
  (void)p.subscribe(lanes->acquire(c.writer), 0);
  EXPECT_EQ(c.next().payload.dump(), R"({"seq":101,"kind":"connected","conn_id":2,"remote_id_hex":"bb"})");
  EXPECT_EQ(c.next().payload.dump(), R"({"seq":102,"kind":"disconnected","conn_id":1,"remote_id_hex":"aa"})");
  p.record("disconnected", 2, "bb");
  EXPECT_EQ(c.next().payload["seq"], 103u);
}

TEST(NetHostState, ALaneEndsWhenItsLastSubscriptionGoes) {
  auto lanes = std::make_shared<nethost::PushLanes>();
  FakeClient c;
  {
    auto a = lanes->acquire(c.writer);
    auto b = lanes->acquire(c.writer);
    EXPECT_EQ(lanes->live_lanes(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return lanes->live_lanes() == 0; }));
}

TEST(NetHostState, ALaneWithoutAThreadEndsItsConnectionNotTheProcess) {
  testing::SwitchableThreads threads;
  threads.failing = true;
  auto lanes = std::make_shared<nethost::PushLanes>(kDefaultPushLaneBytes, threads);
  StreamState st(2, 0);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  keep(st, bytes_of("x"));  // dropped: nothing can write it
  EXPECT_EQ(lanes->live_lanes(), 0u);
  EXPECT_FALSE(codec::read_frame(c.reader).has_value());  // the connection ended
  // Threads again: the next subscription gets a lane of its own.
  threads.failing = false;
  FakeClient d;
  (void)st.subscribe(lanes->acquire(d.writer), 0);
  EXPECT_EQ(lanes->live_lanes(), 1u);
}

TEST(NetHostState, ALaneTooFarBehindEndsItsConnectionWithoutAGap) {
  auto lanes = std::make_shared<nethost::PushLanes>(256 * 1024);
  StreamState st(2, 0);
  FakeClient c;
  (void)st.subscribe(lanes->acquire(c.writer), 0);
  const std::vector<std::uint8_t> chunk(16 * 1024, 'q');
  // The lane delivers while the client keeps up.
  keep(st, chunk);
  auto first = codec::read_frame(c.reader);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->payload["seq"], 0u);
  // Nobody reads while far more than the socket and the lane hold is pushed.
  for (int i = 1; i < 256; ++i) keep(st, chunk);
  // What arrives is a gap-free prefix, then the end of the connection.
  std::uint64_t want = 1;
  for (;;) {
    auto env = codec::read_frame(c.reader);
    if (!env) break;
    ASSERT_EQ(env->payload["seq"], want);
    ++want;
  }
  EXPECT_GT(want, 0u);
  EXPECT_LT(want, 256u);
}

// Streams sharing one budget, each named by its holder; every chunk fills a
// block of its own, so each costs one unit of the budget.
struct BudgetFixture {
  static constexpr std::size_t kUnit = BacklogPool::kBlockBytes;
  explicit BudgetFixture(std::size_t budget_units) : budget(std::make_shared<BacklogBudget>(budget_units * kUnit)) {}
  std::shared_ptr<SharedStreamState> stream(std::string peer, std::uint64_t conn, std::uint64_t id) {
    auto s = make_stream_state(id, BacklogBounds{256, budget, BacklogHolder{std::move(peer), conn, id}, pool});
    streams.push_back(s);
    return s;
  }
  // As the host's reader pushes: the budget is trimmed after the lock.
  void push(SharedStreamState& s, int chunks = 1) {
    for (int i = 0; i < chunks; ++i) {
      bool over = false;
      {
        std::lock_guard lock(s.mu);
        over = s.state.push(std::vector<std::uint8_t>(kUnit, static_cast<std::uint8_t>(s.state.next_seq))) ==
               PushOutcome::OverBudget;
      }
      if (over) budget->trim();
    }
  }
  static std::size_t kept(SharedStreamState& s) {
    std::lock_guard lock(s.mu);
    return s.state.backlog.size();
  }
  std::shared_ptr<BacklogPool> pool = std::make_shared<BacklogPool>();
  std::shared_ptr<BacklogBudget> budget;
  std::vector<std::shared_ptr<SharedStreamState>> streams;
};

TEST(NetHostState, TheBudgetTrimsTheLargestHolderFirst) {
  // The honest stream pushes last; the budget is 10 chunks throughout.
  struct Case {
    const char* name;
    // chunks per (peer, conn) stream, pushed in this order
    std::vector<std::tuple<const char*, std::uint64_t, int>> before;
    int honest_chunks;
    std::vector<std::size_t> kept_before;  // per stream of `before`, after
    std::size_t honest_kept;
  };
  const Case cases[] = {
      {"a hog's stream loses its oldest, the honest one keeps all", {{"hog", 1, 9}}, 3, {7}, 3},
      {"many small streams of one peer are one holder",
       {{"hog", 1, 2}, {"hog", 1, 2}, {"hog", 2, 2}, {"hog", 3, 2}},
       3,
       {1, 2, 2, 2},
       3},
      {"within the largest peer, its largest connection",
       {{"hog", 1, 5}, {"hog", 2, 1}, {"hog", 2, 1}, {"hog", 2, 1}, {"other", 9, 1}},
       2,
       {4, 1, 1, 1, 1},
       2},
      {"alone past the budget, a stream drops its own oldest", {}, 12, {}, 10},
      {"at the budget exactly, nothing goes", {{"hog", 1, 7}}, 3, {7}, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BudgetFixture f(10);
    std::vector<std::shared_ptr<SharedStreamState>> before;
    std::uint64_t id = 1;
    for (const auto& [peer, conn, chunks] : tc.before) {
      before.push_back(f.stream(peer, conn, id++));
      f.push(*before.back(), chunks);
    }
    auto honest = f.stream("honest", 7, id++);
    f.push(*honest, tc.honest_chunks);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(BudgetFixture::kept(*before[i]), tc.kept_before[i]) << i;
    EXPECT_EQ(BudgetFixture::kept(*honest), tc.honest_kept);
    EXPECT_LE(f.budget->held(), 10 * BudgetFixture::kUnit);
    std::size_t sum = 0;
    for (auto& s : f.streams) sum += BudgetFixture::kept(*s) * BudgetFixture::kUnit;
    EXPECT_EQ(f.budget->held(), sum);
  }
}

TEST(NetHostState, ATrimmedStreamReplaysFromItsOldestKeptChunkAndAStateGoneGivesItsBytesBack) {
  BudgetFixture f(5);
  auto hog = f.stream("hog", 1, 1);
  f.push(*hog, 5);
  auto honest = f.stream("honest", 2, 2);
  f.push(*honest, 2);
  {
    std::lock_guard lock(hog->mu);
    hog->state.finish();
    FakeClient c;
    auto lanes = std::make_shared<nethost::PushLanes>();
    (void)hog->state.subscribe(lanes->acquire(c.writer), 0);
    for (std::uint64_t want : {2u, 3u, 4u}) EXPECT_EQ(c.next().payload["seq"], want);
    EXPECT_EQ(c.next().payload["next_seq"], 5u);
  }
  EXPECT_EQ(f.budget->held(), 5 * BudgetFixture::kUnit);
  f.streams.clear();
  hog.reset();
  EXPECT_EQ(f.budget->held(), 2 * BudgetFixture::kUnit);
  honest.reset();
  EXPECT_EQ(f.budget->held(), 0u);
}

// A backlog is charged the memory it holds: whole pages of its blocks. Small
// chunks share a block and its pages; a block goes, and its charge with
// it, only with the last chunk in it, so a small chunk left behind in a
// large chunk's block is charged the block it keeps.
TEST(NetHostState, ABacklogIsChargedThePagesOfTheBlocksItsChunksHold) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kBlock = BacklogPool::kBlockBytes;
  constexpr std::size_t kDrop = SIZE_MAX;
  struct Step {
    std::size_t push;  // bytes of a chunk to push, or kDrop: drop the oldest
    std::size_t held;  // after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The first in a stream's small first block, the third in a block of
      // its own.
      {"small chunks share a page", {{100, page}, {100, page}, {page, 2 * page}}},
      // The stream has filled a block: the next is a warm one, charged whole.
      {"a chunk that does not fit takes a block of its own",
       {{kBlock - page, kBlock - page}, {2 * page, 2 * kBlock - page}}},
      {"a small chunk left in a large one's block is charged the block",
       {{kBlock - page, kBlock - page}, {1, kBlock}, {kBlock - page, 2 * kBlock}, {kDrop, 2 * kBlock},
        {kDrop, kBlock}, {kDrop, 0}}},
      {"an empty chunk holds nothing", {{0, 0}, {1, page}, {kDrop, page}, {0, page}, {kDrop, 0}, {kDrop, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto budget = std::make_shared<BacklogBudget>(SIZE_MAX);
    auto pool = std::make_shared<BacklogPool>();
    {
      // Warm blocks are free, but a stream's first block is a cold one.
      std::vector<BlockRef> used{pool->take(BacklogPool::Kind::Warm), pool->take(BacklogPool::Kind::Warm)};
      for (auto& b : used) (void)b->append(std::vector<std::byte>(kBlock));
    }
    ASSERT_EQ(pool->counts().warm, 2u);
    auto st = make_stream_state(1, BacklogBounds{256, budget, BacklogHolder{"peer", 1, 1}, pool});
    std::lock_guard lock(st->mu);
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = tc.steps[i];
      if (step.push != kDrop) {
        keep(st->state, std::vector<std::uint8_t>(step.push, 'x'));
      } else {
        EXPECT_TRUE(st->state.drop_oldest());
      }
      EXPECT_EQ(st->state.held_bytes, step.held);
      EXPECT_EQ(budget->held(), step.held);
    }
  }
}

// A stream costs the address space of what it holds: streams of one small
// chunk share slabs of small blocks, many to a slab, where a full block
// each would take a slab for every 32 of them. (A host's address space may
// be limited; one-byte streams of a peer must not exhaust it.)
TEST(NetHostState, StreamsOfOneSmallChunkShareSlabsOfSmallBlocks) {
  auto pool = std::make_shared<BacklogPool>();
  constexpr std::size_t kStreams = 1000;
  std::vector<std::unique_ptr<StreamState>> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<StreamState>(i, BacklogBounds{256, nullptr, {}, pool}));
    keep(*streams.back(), bytes_of("x"));
  }
  const std::size_t per_slab = BacklogPool::kSlabBytes / BacklogPool::kSmallBlockBytes;
  EXPECT_EQ(pool->counts().slabs, (kStreams + per_slab - 1) / per_slab);
  EXPECT_TRUE(pool->slabs_decline_large_pages());
  // A chunk larger than a small block starts a stream in a full one.
  StreamState big(kStreams, BacklogBounds{256, nullptr, {}, pool});
  keep(big, std::vector<std::uint8_t>(BacklogPool::kSmallBlockBytes + 1, 'y'));
  EXPECT_EQ(pool->counts().slabs, (kStreams + per_slab - 1) / per_slab + 1);
  streams.clear();
  pool->drain();
  EXPECT_EQ(pool->counts().lent, 1u);
}

// A replay is queued by reference and encoded by the subscriber's lane.
// The chunks it names stay whole until it is written, even when the budget
// drops them from the backlog meanwhile and new chunks need blocks: the
// client reads the replay, then the live chunks, each with its own bytes.
TEST(NetHostState, AReplayQueuedForALaneKeepsItsChunksWhileTheBudgetDropsThem) {
  BudgetFixture f(4);
  auto st = f.stream("peer", 1, 1);
  f.push(*st, 4);
  testing::HeldThreads held;
  auto lanes = std::make_shared<nethost::PushLanes>(kDefaultPushLaneBytes, held);
  FakeClient c;
  {
    std::lock_guard lock(st->mu);
    (void)st->state.subscribe(lanes->acquire(c.writer), 0);
  }
  // The lane's writer has not run: every replayed chunk is still queued.
  f.push(*st, 4);
  EXPECT_EQ(BudgetFixture::kept(*st), 4u);
  EXPECT_EQ(st->state.backlog.front().seq, 4u);
  held.release();
  for (std::uint64_t want = 0; want < 8; ++want) {
    SCOPED_TRACE(want);
    auto env = c.next();
    ASSERT_EQ(env.kind, "net-stream-data");
    EXPECT_EQ(env.payload["seq"], want);
    EXPECT_EQ(unb64(env.payload["data_b64"].get<std::string>()),
              std::string(BudgetFixture::kUnit, static_cast<char>(want)));
  }
}

// A client connection subscribing to many full streams at once: the lane
// charges a replay only for what it alone keeps alive, so a client that
// reads gets every replay whole (replay, then live chunks, in order), and
// one that stops reading while the senders go on is cut once the blocks it
// keeps alive pass its bound, the host's memory bounded throughout.
TEST(NetHostState, ManyFullReplaysReachAReaderAndAStalledClientIsCutWithinItsBound) {
  constexpr std::size_t kStreams = 8;
  constexpr std::size_t kChunk = BacklogPool::kBlockBytes;
  const auto pattern = [](std::size_t stream, std::uint64_t seq) {
    return static_cast<std::uint8_t>(stream * 31 + seq);
  };
  struct Case {
    const char* name;
    bool reads;
    std::size_t live_chunks;  // pushed on each stream after the subscriptions
  };
  const Case cases[] = {
      {"a reading client gets 8 full replays, then the live chunks", true, 2},
      {"a client that reads nothing while the senders go on is cut", false, kDefaultBacklogCap},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto budget = std::make_shared<BacklogBudget>(kDefaultBacklogBudget);
    auto pool = std::make_shared<BacklogPool>();
    auto lanes = std::make_shared<nethost::PushLanes>();
    // What the host may hold: the backlogs' budget, the lane's bound and
    // the batch its writer has in hand.
    const std::size_t bound = kDefaultBacklogBudget + kDefaultPushLaneBytes + 512 * 1024;
    std::size_t most = 0;
    const auto note_memory = [&] { most = std::max(most, pool->counts().lent * kChunk); };
    std::vector<std::shared_ptr<SharedStreamState>> streams;
    const auto push = [&](std::size_t i) {
      auto& st = *streams[i];
      bool over = false;
      {
        std::lock_guard lock(st.mu);
        const std::vector<std::uint8_t> chunk(kChunk, pattern(i, st.state.next_seq));
        over = st.state.push(chunk) == PushOutcome::OverBudget;
      }
      if (over) budget->trim();
      note_memory();
    };
    for (std::size_t i = 0; i < kStreams; ++i) {
      streams.push_back(
          make_stream_state(i + 1, BacklogBounds{kDefaultBacklogCap, budget, BacklogHolder{"peer", 1, i + 1}, pool}));
      for (std::size_t n = 0; n < kDefaultBacklogCap; ++n) push(i);
    }
    FakeClient c;
    for (auto& st : streams) {
      std::lock_guard lock(st->mu);
      (void)st->state.subscribe(lanes->acquire(c.writer), 0);
    }
    for (std::size_t n = 0; n < tc.live_chunks; ++n) {
      for (std::size_t i = 0; i < kStreams; ++i) push(i);
    }
    // Frames come replay by replay, in the order subscribed, then the
    // live chunks; each stream's seqs without a gap.
    std::vector<std::uint64_t> next(kStreams, 0);
    std::size_t frames = 0;
    for (;;) {
      auto env = codec::read_frame(c.reader);
      if (!env) break;
      ASSERT_EQ(env->kind, "net-stream-data");
      const std::size_t i = env->payload["stream_id"].get<std::size_t>() - 1;
      ASSERT_LT(i, kStreams);
      const std::uint64_t seq = env->payload["seq"].get<std::uint64_t>();
      ASSERT_EQ(seq, next[i]) << "stream " << i + 1;
      if (seq < kDefaultBacklogCap) {
        for (std::size_t before = 0; before < i; ++before) ASSERT_EQ(next[before], kDefaultBacklogCap);
      }
      const std::string data = unb64(env->payload["data_b64"].get<std::string>());
      ASSERT_EQ(data, std::string(kChunk, static_cast<char>(pattern(i, seq))));
      ++next[i];
      if (++frames == kStreams * (kDefaultBacklogCap + tc.live_chunks)) break;
    }
    if (tc.reads) {
      EXPECT_EQ(frames, kStreams * (kDefaultBacklogCap + tc.live_chunks));
    } else {
      // Cut: a gap-free prefix, then the end of the connection.
      EXPECT_LT(frames, kStreams * kDefaultBacklogCap);
      EXPECT_FALSE(codec::read_frame(c.reader).has_value());
    }
    EXPECT_LE(most, bound);
  }
}

// A chunk queued for a client that does not read keeps its whole block
// alive once the backlog has let the block go: the lane is charged the
// block, so a client subscribing again and again from a block's last small
// chunk is cut when those blocks pass its bound, not held on to.
TEST(NetHostState, ALaneIsChargedTheBlocksOnlyItKeepsAlive) {
  testing::HeldThreads held;  // the lane's writer never runs: nothing is read
  constexpr std::size_t kLaneBytes = 1024 * 1024;
  auto lanes = std::make_shared<nethost::PushLanes>(kLaneBytes, held);
  auto pool = std::make_shared<BacklogPool>();
  StreamState st(1, BacklogBounds{4, nullptr, {}, pool});
  FakeClient stalled, other;
  std::size_t rounds = 0;
  std::size_t most = 0;
  for (; rounds < 200; ++rounds) {
    keep(st, std::vector<std::uint8_t>(65000, 'b'));
    keep(st, std::vector<std::uint8_t>(16, 's'));  // the block's last, small chunk
    (void)st.subscribe(lanes->acquire(stalled.writer), st.next_seq - 1);
    (void)st.subscribe(lanes->acquire(other.writer), st.next_seq);  // displaces it
    const auto charge = lanes->lane_charge(stalled.writer);
    if (!charge) break;
    EXPECT_LE(*charge, kLaneBytes);
    most = std::max(most, *charge);
  }
  // Cut once the blocks kept alive passed the bound: about one a round.
  EXPECT_GT(most, kLaneBytes / 2);
  EXPECT_LT(rounds, 200u);
  // Both lanes keep blocks alive; neither past its bound.
  EXPECT_LE(pool->counts().lent, 2 * kLaneBytes / BacklogPool::kBlockBytes + 8);
  held.release();
  EXPECT_FALSE(codec::read_frame(stalled.reader).has_value());
}

// Blocks go back to the pool with their last holder; past the warm ones,
// and all of them once cooled, their pages go back to the system and
// slabs left empty are unmapped but for a spare of each size. Small blocks
// are never kept warm. Every slab declines large pages, so a block holds
// the pages it is charged.
TEST(BacklogPoolTest, BlocksGoBackWarmThenCold) {
  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "with its thread" : "without a thread");
    testing::SwitchableThreads starter;
    starter.failing = !threads;
    auto pool = std::make_shared<BacklogPool>(starter);
    constexpr std::size_t kWarm = BacklogPool::kWarmBytes / BacklogPool::kBlockBytes;
    constexpr std::size_t kPerSlab = BacklogPool::kSlabBytes / BacklogPool::kBlockBytes;
    std::vector<BlockRef> blocks;
    for (std::size_t i = 0; i < 2 * kWarm; ++i) {
      blocks.push_back(pool->take(BacklogPool::Kind::Warm));
      std::vector<std::byte> fill(BacklogPool::kBlockBytes, std::byte{0x5a});
      (void)blocks.back()->append(fill);
    }
    blocks.push_back(pool->take(BacklogPool::Kind::Small));
    EXPECT_EQ(blocks.back()->size(), BacklogPool::kSmallBlockBytes);
    (void)blocks.back()->append(std::vector<std::byte>(BacklogPool::kSmallBlockBytes, std::byte{1}));
    EXPECT_EQ(pool->counts().lent, 2 * kWarm + 1);
    EXPECT_EQ(pool->counts().slabs, 2 * kWarm / kPerSlab + 1);
    EXPECT_TRUE(pool->slabs_decline_large_pages());
    blocks.clear();
    pool->drain();
    EXPECT_EQ(pool->counts().lent, 0u);
    EXPECT_EQ(pool->counts().warm, threads ? kWarm : 0u);
    // A warm block comes back faulted in, and is charged whole; unless a
    // cold one is asked for.
    auto cold = pool->take(BacklogPool::Kind::Cold);
    EXPECT_EQ(cold->resident(), 0u);
    auto again = pool->take(BacklogPool::Kind::Warm);
    EXPECT_EQ(again->resident(), threads ? BacklogPool::kBlockBytes : 0u);
    auto small = pool->take(BacklogPool::Kind::Small);
    EXPECT_EQ(small->resident(), 0u);
    again.reset();
    cold.reset();
    small.reset();
    pool->cool_now();
    EXPECT_EQ(pool->counts().warm, 0u);
    EXPECT_EQ(pool->counts().slabs, 2 * BacklogPool::kSpareSlabs);
  }
}

// ---- A built host ---------------------------------------------------------

std::optional<NetStreamInfo> info_of(const NetHost& host, std::uint64_t stream_id) {
  for (const auto& i : host.stream_infos())
    if (i.stream_id == stream_id) return i;
  return std::nullopt;
}

quic::EndpointAddr addr_of(const NetHost& host) { return quic::endpoint_addr_from_json(host.endpoint_addr()).value(); }

TEST(NetHostLoopback, OneConnectionTwoEndsPerStream) {
  auto host = make_host({.accept = false});
  ASSERT_TRUE(host);
  auto [a, a_hex] = host->dial_loopback();
  auto [b, b_hex] = host->dial_loopback();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a_hex, host->endpoint_id_hex());
  EXPECT_EQ(b_hex, a_hex);
  EXPECT_EQ(host->conn_count(), 1u);
  EXPECT_TRUE(host->conn_remote_addr(a).is_null());

  auto local = host->open_stream(a);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  const std::uint64_t peer = *local - 1;
  auto infos = host->stream_infos();
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& i : infos) {
    EXPECT_EQ(i.conn_id, a);
    EXPECT_EQ(i.remote_id_hex, a_hex);
    EXPECT_EQ(i.initiated_locally, i.stream_id == *local);
  }
  EXPECT_TRUE(infos[0].stream_id == peer || infos[1].stream_id == peer);

  FakeClient c;
  ASSERT_TRUE(host->subscribe_stream(peer, c.writer, 0).has_value());
  ASSERT_TRUE(host->send(*local, bytes_of("abc"), false).has_value());
  auto first = c.next();
  EXPECT_EQ(first.kind, "net-stream-data");
  EXPECT_EQ(first.payload["stream_id"], peer);
  EXPECT_EQ(first.payload["seq"], 0u);
  EXPECT_EQ(unb64(first.payload["data_b64"].get<std::string>()), "abc");

  // 200 KiB through the 64 KiB pipe arrives whole and in order.
  std::vector<std::uint8_t> big(200 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(host->send(*local, big, true).has_value());
  std::string got;
  std::uint64_t chunks = 1;
  for (;;) {
    auto env = c.next();
    if (env.kind == "net-stream-eof") {
      EXPECT_EQ(env.payload["next_seq"], chunks);
      break;
    }
    ASSERT_EQ(env.kind, "net-stream-data");
    EXPECT_EQ(env.payload["seq"], chunks);
    ++chunks;
    got += unb64(env.payload["data_b64"].get<std::string>());
  }
  EXPECT_EQ(got, std::string(big.begin(), big.end()));
  for (const auto& i : host->stream_infos()) {
    if (i.stream_id == peer) {
      EXPECT_TRUE(i.finished);
      EXPECT_EQ(i.next_seq, chunks);
    }
  }
}

// With no byte bound of its own, a stream on an idle host keeps its whole
// history up to the chunk bound: a subscriber from seq 0 after more than a
// mebibyte gets every byte.
TEST(NetHostLoopback, ALoneStreamKeepsItsHistoryPastAMebibyte) {
  auto host = make_host({.accept = false});
  ASSERT_TRUE(host);
  auto local = host->open_stream(host->dial_loopback().first);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  std::vector<std::uint8_t> sent((1u << 20) + 5);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(host->send(*local, sent, true).has_value());
  const std::uint64_t peer = *local - 1;
  ASSERT_TRUE(eventually([&] { return info_of(*host, peer).value().finished; }));
  FakeClient c;
  ASSERT_TRUE(host->subscribe_stream(peer, c.writer, 0).has_value());
  std::string got;
  for (std::uint64_t want = 0;; ++want) {
    auto env = c.next();
    if (env.kind == "net-stream-eof") break;
    ASSERT_EQ(env.payload["seq"], want);
    got += unb64(env.payload["data_b64"].get<std::string>());
  }
  EXPECT_EQ(got, std::string(sent.begin(), sent.end()));
  host->unsubscribe_stream(peer, c.writer);
}

TEST(NetHostLoopback, UnknownIdsAreNotFound) {
  auto host = make_host({.accept = false});
  ASSERT_TRUE(host);
  auto open = host->open_stream(7);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), IoError(ErrorKind::NotFound, "no such conn 7"));
  auto sent = host->send(9, bytes_of("x"), false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), IoError(ErrorKind::NotFound, "no such stream 9"));
  FakeClient c;
  auto sub = host->subscribe_stream(9, c.writer, 0);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), IoError(ErrorKind::NotFound, "no such stream 9"));
  EXPECT_FALSE(host->applied_dial(1).has_value());
  host->unsubscribe_stream(9, c.writer);  // nothing happens
}

// A stream whose send half is done (finished, or its connection gone)
// answers every later send as its transport does: empty bytes without a
// finish change nothing; otherwise the QUIC library's text for the stream,
// or the pipe's.
TEST(NetHostSends, ADoneSendHalfAnswersAsItsTransportDoes) {
  enum class Done { QuicFinished, QuicConnClosed, QuicFinishedThenConnClosed, PipeFinished };
  const IoError finished(ErrorKind::Other, "stream already finished");
  const IoError closed(ErrorKind::Other, "closed by peer: code 0, reason \"test closes\"");
  const IoError pipe_closed(ErrorKind::BrokenPipe, "pipe closed");
  struct Case {
    const char* name;
    Done done;
    const char* bytes;
    bool finish;
    std::optional<IoError> want;  // none: success
  };
  const Case cases[] = {
      {"quic finished: empty", Done::QuicFinished, "", false, std::nullopt},
      {"quic finished: bytes", Done::QuicFinished, "x", false, finished},
      {"quic finished: finish", Done::QuicFinished, "", true, finished},
      {"quic finished: bytes and finish", Done::QuicFinished, "x", true, finished},
      {"conn closed: empty", Done::QuicConnClosed, "", false, std::nullopt},
      {"conn closed: bytes", Done::QuicConnClosed, "x", false, closed},
      {"conn closed: finish", Done::QuicConnClosed, "", true, closed},
      {"finished, then conn closed: bytes", Done::QuicFinishedThenConnClosed, "x", false, closed},
      {"pipe finished: empty", Done::PipeFinished, "", false, std::nullopt},
      {"pipe finished: bytes", Done::PipeFinished, "x", false, pipe_closed},
      {"pipe finished: finish", Done::PipeFinished, "", true, std::nullopt},
      {"pipe finished: bytes and finish", Done::PipeFinished, "x", true, pipe_closed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = make_host({.accept = false});
    auto b = make_host();
    ASSERT_TRUE(a && b);
    std::uint64_t stream = 0;
    if (tc.done == Done::PipeFinished) {
      auto s = a->open_stream(a->dial_loopback().first);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      stream = *s;
      ASSERT_TRUE(a->send(stream, bytes_of("x"), true).has_value());
    } else {
      auto dialed = a->dial(addr_of(*b));
      ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
      auto s = a->open_stream(dialed->first);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      stream = *s;
      ASSERT_TRUE(a->send(stream, bytes_of("x"), tc.done != Done::QuicConnClosed).has_value());
      if (tc.done != Done::QuicFinished) {
        ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
        close_conns(*b);
        ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
      }
    }
    auto r = a->send(stream, bytes_of(tc.bytes), tc.finish);
    if (tc.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *tc.want);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
  }
}

// A peer's streams can still be arriving while a host closes; whatever lands
// after its tables were emptied must go with the runtime, not outlive it.
TEST(NetHostClose, StreamsArrivingWhileTheHostClosesGoWithIt) {
  for (int round = 0; round < 100; ++round) {
    auto a = make_host();
    auto b = make_host();
    ASSERT_TRUE(a && b);
    auto dialed = a->dial(quic::endpoint_addr_from_json(b->endpoint_addr()).value());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto s = a->open_stream(dialed->first);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    ASSERT_TRUE(a->send(*s, bytes_of("x"), true).has_value());
    b.reset();
  }
}

TEST(NetHostBound, ADialToASilentPeerFailsWithTheBoundText) {
  auto host = make_host({.op_bound = std::chrono::milliseconds(2500), .accept = false});
  ASSERT_TRUE(host);
  testing::MuteUdp mute;
  auto other = make_host({.accept = false});  // only its id is used
  ASSERT_TRUE(other);
  quic::EndpointAddr silent{other->endpoint().id(), {quic::IpAddr{mute.addr()}}};
  const auto start = std::chrono::steady_clock::now();
  auto r = host->dial(silent);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), IoError(ErrorKind::Other, nethost::bound_text(std::chrono::milliseconds(2500))));
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_EQ(host->conn_count(), 0u);
}

TEST(NetHostDial, APeerProvingNoCommonSubnetIsNotRegistered) {
  auto peer = make_host({.membership = testing::memberships(
                             {{"work", std::vector<std::uint8_t>(20, 2), std::nullopt, 1}})});
  ASSERT_TRUE(peer);
  NetHostConfig config(identity::generate_secret_key());
  config.membership = std::make_shared<const std::function<std::vector<SubnetMembership>()>>(
      [] { return std::vector<SubnetMembership>{{"home", std::vector<std::uint8_t>(20, 1), std::nullopt, 1}}; });
  auto host = NetHost::build(std::move(config));
  ASSERT_TRUE(host.has_value()) << host.error().text;
  auto r = (*host)->dial(quic::endpoint_addr_from_json(peer->endpoint_addr()).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().text, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ((*host)->conn_count(), 0u);
  std::lock_guard lock((*host)->shared()->presence_mu);
  EXPECT_TRUE((*host)->shared()->presence.ring.empty());
}

// ---- Bounds of a built host -------------------------------------------------

// Subscribes a fake client to a stream, keeping it from being finished to
// make room.
struct Watcher {
  Watcher(NetHost& h, std::uint64_t stream) : host(h), id(stream) {
    EXPECT_TRUE(host.subscribe_stream(id, client.writer, 0).has_value());
  }
  ~Watcher() { host.unsubscribe_stream(id, client.writer); }
  NetHost& host;
  std::uint64_t id;
  FakeClient client;
};

TEST(NetHostBounds, LoopbackOpensStopAtTheStreamBoundAndDonePairsGiveTheirPlacesBack) {
  // A loopback open takes two places. Past the bound, with every pair
  // watched, it fails and changes nothing: no stream is listed, no id is
  // spent.
  struct Case {
    const char* name;
    std::size_t cap;
    int pairs;  // opens that fit
  };
  const Case cases[] = {{"cap 3", 3, 1}, {"cap 4", 4, 2}, {"cap 5", 5, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = make_host({.accept = false, .limits = {.max_loopback_streams = tc.cap}});
    ASSERT_TRUE(host);
    auto [conn, hex] = host->dial_loopback();
    std::vector<std::uint64_t> locals;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < tc.pairs; ++i) {
      auto s = host->open_stream(conn);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      locals.push_back(*s);
      watchers.push_back(std::make_unique<Watcher>(*host, *s));
    }
    auto refused = host->open_stream(conn);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), IoError(ErrorKind::Other, nethost::too_many_streams_text(conn, tc.cap)));
    EXPECT_EQ(host->stream_infos().size(), 2u * tc.pairs);

    // Both ends of the first pair finished: both are done and give their
    // places back; they stay listed and replay their chunk and end.
    const std::uint64_t local = locals.front(), peer = local - 1;
    ASSERT_TRUE(host->send(local, bytes_of("hi"), true).has_value());
    ASSERT_TRUE(host->send(peer, {}, true).has_value());
    auto next = std::optional<std::uint64_t>();
    ASSERT_TRUE(eventually([&] {
      auto s = host->open_stream(conn);
      if (s) next = *s;
      return s.has_value();
    }));
    EXPECT_EQ(*next, locals.back() + 2);  // the refused opens spent no ids
    FakeClient c;
    ASSERT_TRUE(host->subscribe_stream(peer, c.writer, 0).has_value());
    auto data = c.next();
    EXPECT_EQ(data.kind, "net-stream-data");
    EXPECT_EQ(unb64(data.payload["data_b64"].get<std::string>()), "hi");
    auto eof = c.next();
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload["next_seq"], 1u);
    EXPECT_TRUE(info_of(*host, local).value().finished);
    host->unsubscribe_stream(peer, c.writer);
  }
}

TEST(NetHostBounds, ALoopbackOpenPastTheBoundFinishesTheOldestPairNobodyWatches) {
  // Cap 4: two pairs. A pair is passed over while either end is watched.
  struct Case {
    const char* name;
    bool watch_first_local, watch_first_peer;
    bool first_goes;  // else the second pair goes
  };
  const Case cases[] = {
      {"nothing watched: the oldest goes", false, false, true},
      {"its local end watched: the next goes", true, false, false},
      {"its peer end watched: the next goes", false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto host = make_host({.accept = false, .limits = {.max_loopback_streams = 4}});
    ASSERT_TRUE(host);
    auto [conn, hex] = host->dial_loopback();
    std::vector<std::uint64_t> locals;
    for (int i = 0; i < 2; ++i) {
      auto s = host->open_stream(conn);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      locals.push_back(*s);
      // A line each way, left unfinished, as a client that went away does.
      ASSERT_TRUE(host->send(*s, bytes_of("ping\n"), false).has_value());
      ASSERT_TRUE(host->send(*s - 1, bytes_of("pong\n"), false).has_value());
    }
    ASSERT_TRUE(eventually([&] {
      auto infos = host->stream_infos();
      return std::all_of(infos.begin(), infos.end(), [](auto& i) { return i.next_seq == 1; });
    }));
    std::optional<Watcher> w;
    if (tc.watch_first_local) w.emplace(*host, locals[0]);
    if (tc.watch_first_peer) w.emplace(*host, locals[0] - 1);
    auto third = host->open_stream(conn);
    ASSERT_TRUE(third.has_value()) << third.error().text;
    const std::uint64_t gone = tc.first_goes ? locals[0] : locals[1];
    const std::uint64_t kept = tc.first_goes ? locals[1] : locals[0];
    // Both ends of the finished pair read their end after what was sent.
    for (std::uint64_t id : {gone, gone - 1}) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(eventually([&] { return info_of(*host, id).value().finished; }));
      EXPECT_EQ(info_of(*host, id)->next_seq, 1u);
      FakeClient c;
      ASSERT_TRUE(host->subscribe_stream(id, c.writer, 0).has_value());
      EXPECT_EQ(unb64(c.next().payload["data_b64"].get<std::string>()), id == gone ? "pong\n" : "ping\n");
      EXPECT_EQ(c.next().kind, "net-stream-eof");
      host->unsubscribe_stream(id, c.writer);
    }
    EXPECT_FALSE(info_of(*host, kept).value().finished);
    EXPECT_FALSE(info_of(*host, kept - 1).value().finished);
    // Its sends now fail as on any finished pipe.
    auto late = host->send(gone, bytes_of("x"), false);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), IoError(ErrorKind::BrokenPipe, "pipe closed"));
    w.reset();
  }
}

// A send queued behind another on one end of a pair keeps the pair from
// being finished to make room, also in the moment between the earlier
// send's end and the queued one's start, when the send lock is free.
TEST(NetHostBounds, APairWithASendQueuedIsNotFinishedToMakeRoom) {
  auto host = make_host({.accept = false, .limits = {.max_loopback_streams = 2}});
  ASSERT_TRUE(host);
  auto [conn, hex] = host->dial_loopback();
  auto local = host->open_stream(conn);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(host->shared()->streams_mu);
    entry = host->shared()->streams.at(*local);
  }
  // An earlier send holds the stream's send lock.
  auto earlier = std::make_shared<quic::AsyncMutex::Guard>();
  host->runtime().block_on([](std::shared_ptr<StreamEntry> e,
                              std::shared_ptr<quic::AsyncMutex::Guard> g) -> quic::Task<void> {
    *g = co_await e->send_lock->lock();
  }(entry, earlier));
  std::thread sender([&] { EXPECT_TRUE(host->send(*local, bytes_of("queued\n"), false).has_value()); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host->shared()->streams_mu);
    return entry->sends == 1;
  }));
  // The earlier send ends; before the queued one runs, room is wanted.
  const bool finished = host->runtime().block_on(
      [](std::shared_ptr<quic::AsyncMutex::Guard> g, NetHostSharedPtr shared, std::uint64_t c) -> quic::Task<bool> {
        g->unlock();
        co_return nethost::finish_idle_pair(*shared, c);
      }(earlier, host->shared(), conn));
  EXPECT_FALSE(finished);
  sender.join();
  FakeClient c;
  ASSERT_TRUE(host->subscribe_stream(*local - 1, c.writer, 0).has_value());
  EXPECT_EQ(unb64(c.next().payload["data_b64"].get<std::string>()), "queued\n");
  host->unsubscribe_stream(*local - 1, c.writer);
}

// A pair finished to make room whose one end had already read its end
// (the client finished the other) is done on both sides at once: it joins
// the kept done streams and leaves the table past their bound, so opens
// that keep making room do not grow the table.
TEST(NetHostBounds, APairFinishedToMakeRoomLeavesTheTableLikeAnyDoneStream) {
  auto host = make_host({.accept = false, .limits = {.max_loopback_streams = 2, .retained_streams = 2}});
  ASSERT_TRUE(host);
  auto [conn, hex] = host->dial_loopback();
  for (int i = 0; i < 10; ++i) {
    auto s = host->open_stream(conn);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    ASSERT_TRUE(host->send(*s - 1, {}, true).has_value());
    ASSERT_TRUE(eventually([&] { return info_of(*host, *s).value().finished; }));
  }
  // The last pair open, at most two done streams kept.
  EXPECT_LE(host->stream_infos().size(), 4u);
}

TEST(NetHostBounds, APeerPastTheTransportsStreamLimitIsRefusedAtItsOpen) {
  // Every stream a peer opens is taken and its bytes kept; past the
  // transport's limit the peer's open waits for credit and fails with the
  // bound, so its client never hears that bytes arrived that nobody keeps.
  auto a = make_host();
  auto b = make_host({.accept = false});
  ASSERT_TRUE(a && b);
  auto dialed = b->dial(addr_of(*a));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  const std::size_t limit = quic::MAX_PEER_BIDI_STREAMS;
  std::vector<std::uint64_t> opened;
  for (std::size_t k = 0; k < limit; ++k) {
    auto s = b->open_stream(dialed->first);
    ASSERT_TRUE(s.has_value()) << k << ": " << s.error().text;
    opened.push_back(*s);
    ASSERT_TRUE(b->send(*s, bytes_of("x"), true).has_value());
  }
  ASSERT_TRUE(eventually([&] {
    auto infos = a->stream_infos();
    return infos.size() == limit &&
           std::all_of(infos.begin(), infos.end(), [](auto& i) { return i.finished && i.next_seq == 1; });
  }));
  b->set_op_bound(std::chrono::milliseconds(300));
  auto past = b->open_stream(dialed->first);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), IoError(ErrorKind::Other, nethost::bound_text(std::chrono::milliseconds(300))));
  EXPECT_EQ(a->stream_infos().size(), limit);
  // A stream finished both ways gives the peer its credit back.
  b->set_op_bound(kDefaultOpBound);
  const auto infos = a->stream_infos();
  const std::uint64_t first =
      std::min_element(infos.begin(), infos.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; })
          ->stream_id;
  ASSERT_TRUE(a->send(first, {}, true).has_value());
  auto again = b->open_stream(dialed->first);
  ASSERT_TRUE(again.has_value()) << again.error().text;
}

// The presence events recorded so far, as (kind, conn_id).
std::vector<std::pair<std::string, std::uint64_t>> presence_of(NetHost& host) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard lock(host.shared()->presence_mu);
  for (const auto& ev : host.shared()->presence.ring) out.emplace_back(ev.kind, ev.conn_id);
  return out;
}

bool has_event(NetHost& host, const std::string& kind, std::uint64_t conn) {
  auto evs = presence_of(host);
  return std::find(evs.begin(), evs.end(), std::pair{kind, conn}) != evs.end();
}

TEST(NetHostBounds, ADialPastTheBoundClosesTheOldestIdleDialedConnection) {
  // Cap 2. The third dial closes the oldest dialed connection with no open
  // stream ("disconnected" as for any close); with every one busy it fails.
  struct Case {
    const char* name;
    bool first_busy, second_busy;
    int closed;  // index of the connection closed, -1: the dial fails
  };
  const Case cases[] = {
      {"both idle: the oldest goes", false, false, 0},
      {"the oldest busy: the next goes", true, false, 1},
      {"both busy: the dial fails", true, true, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = make_host({.accept = false, .limits = {.max_dialed_conns = 2}});
    ASSERT_TRUE(a);
    (void)a->dial_loopback();  // not counted
    std::vector<std::shared_ptr<NetHost>> peers;
    std::vector<std::uint64_t> conns;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(make_host());
      ASSERT_TRUE(peers.back());
    }
    for (int i = 0; i < 2; ++i) {
      auto d = a->dial(addr_of(*peers[i]));
      ASSERT_TRUE(d.has_value()) << d.error().text;
      conns.push_back(d->first);
      if (i == 0 ? tc.first_busy : tc.second_busy) {
        ASSERT_TRUE(a->open_stream(d->first).has_value());
      }
    }
    auto third = a->dial(addr_of(*peers[2]));
    if (tc.closed < 0) {
      ASSERT_FALSE(third.has_value());
      EXPECT_EQ(third.error(), IoError(ErrorKind::Other, nethost::too_many_conns_text(2)));
      EXPECT_EQ(a->conn_count(), 3u);
      continue;
    }
    ASSERT_TRUE(third.has_value()) << third.error().text;
    const std::uint64_t closed = conns[tc.closed], kept = conns[1 - tc.closed];
    EXPECT_EQ(a->conn_count(), 3u);
    EXPECT_FALSE(a->conn_remote_id_hex(closed).has_value());
    EXPECT_TRUE(a->conn_remote_id_hex(kept).has_value());
    ASSERT_TRUE(eventually([&] { return has_event(*a, "disconnected", closed); }));
    // The closed one's peer sees it go.
    ASSERT_TRUE(eventually([&] { return peers[tc.closed]->conn_count() == 0; }));
  }
}

TEST(NetHostBounds, AdoptedConnectionsHavePlacesOfTheirOwnCappedPerPeerAndAddress) {
  // Every peer dials from 127.0.0.1. Caps: 2 per peer, 3 per address, 4 in
  // all; dials of the host's own have places apart.
  struct Case {
    const char* name;
    std::vector<int> dials;  // which peer dials, in order
    bool busy;               // each adopted connection gets an open stream
    std::size_t held;        // adopted connections held at the end
    std::vector<bool> refused;  // per dial: closed at once by the host
  };
  const Case cases[] = {
      {"one peer past its cap: its oldest idle goes", {0, 0, 0}, false, 2, {false, false, false}},
      {"one peer past its cap, all busy: refused", {0, 0, 0}, true, 2, {false, false, true}},
      {"one address past its cap: the oldest idle goes", {0, 1, 2, 3}, false, 3, {false, false, false, false}},
      {"one address past its cap, all busy: refused", {0, 1, 2, 3}, true, 3, {false, false, false, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = make_host({.limits = {.max_adopted_conns = 4, .max_adopted_per_peer = 2, .max_adopted_per_ip = 3}});
    ASSERT_TRUE(a);
    std::vector<std::shared_ptr<NetHost>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(make_host({.accept = false}));
    std::size_t adopted_so_far = 0;
    for (std::size_t k = 0; k < tc.dials.size(); ++k) {
      SCOPED_TRACE(k);
      auto& p = peers[tc.dials[k]];
      const std::size_t before = p->conn_count();
      auto d = p->dial(addr_of(*a));
      if (tc.refused[k]) {
        // Refused while its handshake is confirmed, or just after: the
        // dialer sees the reason, or its connection go.
        if (!d) {
          EXPECT_NE(d.error().text.find("(at most "), std::string::npos) << d.error().text;
        }
        ASSERT_TRUE(eventually([&] { return p->conn_count() == before; }));
        continue;
      }
      ASSERT_TRUE(d.has_value()) << d.error().text;
      ++adopted_so_far;
      ASSERT_TRUE(eventually([&] { return a->conn_count() == std::min(adopted_so_far, tc.held); }));
      if (tc.busy) {
        auto s = p->open_stream(d->first);
        ASSERT_TRUE(s.has_value()) << s.error().text;
        ASSERT_TRUE(p->send(*s, bytes_of("x"), false).has_value());
        ASSERT_TRUE(eventually([&] { return a->stream_infos().size() == adopted_so_far; }));
      }
    }
    EXPECT_EQ(a->conn_count(), tc.held);
    // The host's own dials do not compete with them.
    auto out = a->dial(addr_of(*peers[3]));
    ASSERT_TRUE(out.has_value()) << out.error().text;
  }
}

TEST(NetHostBounds, DoneStreamsOfAClosedConnectionAreKeptUpToTheBoundsWithoutIt) {
  // Streams of 10 bytes each, holding a page each; the newest stay listed
  // and replayable while both the count and the memory bound hold, and none
  // holds the connection.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t count, bytes;  // the bounds
    std::size_t streams, kept;
  };
  const Case cases[] = {
      {"count: cap - 1 streams", 2, SIZE_MAX, 1, 1},
      {"count: cap streams", 2, SIZE_MAX, 2, 2},
      {"count: cap + 1 streams", 2, SIZE_MAX, 3, 2},
      {"bytes: cap - 1 (two pages less one byte)", 1024, 2 * page - 1, 3, 1},
      {"bytes: cap (two pages)", 1024, 2 * page, 3, 2},
      {"bytes: cap + 1", 1024, 2 * page + 1, 3, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = make_host({.limits = {.retained_streams = tc.count, .retained_bytes = tc.bytes}});
    auto b = make_host({.accept = false});
    ASSERT_TRUE(a && b);
    auto dialed = b->dial(quic::endpoint_addr_from_json(a->endpoint_addr()).value());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto payload = [](std::size_t i) { return fmt::format("stream {:3}", i); };  // 10 bytes
    for (std::size_t i = 0; i < tc.streams; ++i) {
      auto s = b->open_stream(dialed->first);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      ASSERT_TRUE(b->send(*s, bytes_of(payload(i)), true).has_value());
    }
    ASSERT_TRUE(eventually([&] {
      auto infos = a->stream_infos();
      return infos.size() == tc.streams &&
             std::all_of(infos.begin(), infos.end(), [](auto& i) { return i.finished && i.next_seq == 1; });
    }));
    std::vector<std::uint64_t> ids;
    for (const auto& i : a->stream_infos()) ids.push_back(i.stream_id);
    std::sort(ids.begin(), ids.end());
    close_conns(*b);
    ASSERT_TRUE(eventually([&] { return a->conn_count() == 0 && a->stream_infos().size() == tc.kept; }));
    for (std::size_t i = tc.streams - tc.kept; i < tc.streams; ++i) {
      auto info = info_of(*a, ids[i]);
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->finished);
      FakeClient c;
      ASSERT_TRUE(a->subscribe_stream(ids[i], c.writer, 0).has_value());
      auto data = c.next();
      EXPECT_EQ(unb64(data.payload["data_b64"].get<std::string>()), payload(i));
      EXPECT_EQ(c.next().kind, "net-stream-eof");
    }
    std::lock_guard lock(a->shared()->streams_mu);
    for (const auto& [id, e] : a->shared()->streams) EXPECT_EQ(e->send, nullptr) << id;
    EXPECT_TRUE(a->shared()->open_streams.empty());
    EXPECT_EQ(a->shared()->retired_bytes, tc.kept * page);
  }
}

}  // namespace
}  // namespace qel
