#include "term/reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <atomic>
#include <initializer_list>
#include <latch>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "term/testing/collector.h"
#include "proto/testing/bytes.h"

namespace qel {
namespace {

using testing::Collector;

using qel::testing::bytes;

TEST(CountCursorQueries, Table) {
  struct Row {
    const char* name;
    std::string chunk;
    std::uint8_t state_in;
    std::uint64_t want;
    std::uint8_t state_out;
  };
  const std::vector<Row> rows = {
      {"none", "plain text", 0, 0, 0},
      {"one", "\x1b[6n", 0, 1, 0},
      {"two in one chunk", "a\x1b[6nb\x1b[6nc", 0, 2, 0},
      {"ESC ESC [ 6 n", "\x1b\x1b[6n", 0, 1, 0},
      {"ESC [ ESC [ 6 n", "\x1b[\x1b[6n", 0, 1, 0},
      {"ESC [ 6 x is no query", "\x1b[6x", 0, 0, 0},
      {"other sequences", "\x1b[5n\x1b[6m\x1b[?6n", 0, 0, 0},
      {"ends inside a query", "abc\x1b[", 0, 0, 2},
      {"ends on ESC [ 6", "\x1b[6", 0, 0, 3},
      {"finishes a split query", "6nxyz", 2, 1, 0},
      {"finishes after ESC [ 6", "n", 3, 1, 0},
      {"split query broken off", "5n", 2, 0, 0},
      {"ESC after a partial match restarts", "\x1b[6n", 3, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::uint8_t state = r.state_in;
    EXPECT_EQ(reader::count_cursor_queries(state, bytes(r.chunk)), r.want);
    EXPECT_EQ(state, r.state_out);
  }
}

// A reader over a pipe we feed, replying into a pipe we read: the test
// decides where the chunks break.
class PipeReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = platform::pipe_cloexec();
    auto out = platform::pipe_cloexec();
    ASSERT_TRUE(in && out);
    feed_ = std::move(in->second);
    replies_ = std::move(out->first);
    writer_ = std::make_shared<SurfaceWriter>(platform::PtyWriter(std::move(out->second)));
    input_ = std::move(in->first);
  }

  void start(OutputSink sink, OutputRelease release = {}) {
    auto started = reader::spawn_thread(platform::PtyReader(std::move(input_)), writer_, std::move(sink),
                                        std::move(release));
    ASSERT_TRUE(started) << started.error().text();
    handle_ = std::move(*started);
  }
  void feed(std::string_view s) { ASSERT_TRUE(platform::write_all(feed_.get(), bytes(s))); }
  int pending_replies() const {
    int n = 0;
    ::ioctl(replies_.get(), FIONREAD, &n);
    return n;
  }
  void end_and_join() {
    feed_.reset();
    handle_.thread.join();
  }

  platform::Fd input_, feed_, replies_;
  std::shared_ptr<SurfaceWriter> writer_;
  ReaderHandle handle_;
};

TEST_F(PipeReader, RepliesAreWrittenBeforeTheChunkReachesTheSink) {
  Collector c;
  std::vector<int> replies_seen;  // by the sink, at each chunk
  auto inner = c.sink();
  start([&](std::span<const std::byte> chunk, bool more) {
    replies_seen.push_back(pending_replies());
    inner(chunk, more);
  });
  feed("x\x1b[6ny\x1b[6nz");
  ASSERT_TRUE(c.wait_for_chunks(1));
  end_and_join();
  EXPECT_EQ(c.text(), "x\x1b[6ny\x1b[6nz");
  ASSERT_EQ(replies_seen.size(), 1u);
  EXPECT_EQ(replies_seen[0], 12);
  std::string got(12, '\0');
  ASSERT_TRUE(platform::read_exact(replies_.get(), std::as_writable_bytes(std::span(got.data(), got.size()))));
  EXPECT_EQ(got, "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(handle_.queries_answered->load(), 2u);
  EXPECT_EQ(handle_.bytes_read->load(), 11u);
}

TEST_F(PipeReader, QuerySplitAcrossReadsIsAnsweredOnceWithTheSecondChunk) {
  Collector c;
  std::vector<int> replies_seen;
  auto inner = c.sink();
  start([&](std::span<const std::byte> chunk, bool more) {
    replies_seen.push_back(pending_replies());
    inner(chunk, more);
  });
  feed("abc\x1b[");
  ASSERT_TRUE(c.wait_for_chunks(1));
  feed("6ndef");
  ASSERT_TRUE(c.wait_for_chunks(2));
  end_and_join();
  EXPECT_EQ(c.chunks(), (std::vector<std::size_t>{5, 5}));
  EXPECT_EQ(replies_seen, (std::vector<int>{0, 6}));
  EXPECT_EQ(handle_.queries_answered->load(), 1u);
}

TEST_F(PipeReader, EndOfStreamEndsTheThreadWithoutCallingTheSink) {
  int calls = 0;
  start([&](std::span<const std::byte>, bool) { ++calls; });
  end_and_join();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(handle_.bytes_read->load(), 0u);
}

TEST_F(PipeReader, ChunkWithoutQueriesTakesNoLock) {
  Collector c;
  start(c.sink());
  {
    std::lock_guard held(writer_->mu);
    feed("no queries here");
    EXPECT_TRUE(c.wait_for("no queries here"));
  }
  end_and_join();
}

TEST_F(PipeReader, ChunksAreAtMost8192BytesAndKeepTheirOrder) {
  Collector c;
  start(c.sink());
  std::string big;
  for (int i = 0; big.size() < 30000; ++i) big += std::to_string(i) + ",";
  feed(big);
  ASSERT_TRUE(c.wait_for(big.substr(big.size() - 20), big.size() - 20));
  end_and_join();
  EXPECT_EQ(c.text(), big);
  for (auto n : c.chunks()) EXPECT_LE(n, reader::kChunkBytes);
  EXPECT_EQ(handle_.bytes_read->load(), big.size());
}

TEST_F(PipeReader, StopFlagEndsTheThreadBeforeItsNextRead) {
  // The flag is set from the sink, so it is up before the next read; the
  // stream stays open, so only the flag can end the thread.
  Collector c;
  auto inner = c.sink();
  start([&](std::span<const std::byte> chunk, bool more) {
    inner(chunk, more);
    handle_.stop->store(true);
  });
  feed("one");
  handle_.thread.join();
  EXPECT_EQ(c.text(), "one");
  EXPECT_EQ(handle_.bytes_read->load(), 3u);
}

// How a reader marks chunks `more` and ends each hold; every row's input is
// in the pipe before the reader starts (pipes hand out 8192 bytes a read).
TEST_F(PipeReader, BurstsAreHeldAtMostSixteenInARowAndEveryHoldEnds) {
  struct Row {
    const char* name;
    std::size_t pieces;  // written as one block of pieces x piece bytes
    std::size_t piece;
    bool with_release;
    bool stop_at_first;
    std::vector<bool> marks;
    int releases;
  };
  const auto T = true, F = false;
  std::vector<bool> sixteen(reader::kMoreInARow, T);
  auto then = [](std::vector<bool> v, std::initializer_list<bool> more) {
    v.insert(v.end(), more);
    return v;
  };
  const Row rows[] = {
      {"burst of 20: a wake at the 17th chunk, the last three released", 20, reader::kChunkBytes, T, F,
       then(sixteen, {F, T, T, T}), 1},
      {"no release: nothing is held", 3, reader::kChunkBytes, F, F, {F, F, F}, 0},
      {"a keystroke's echo is never held", 1, 3, T, F, {F}, 0},
      {"a stop ends the hold with a release", 3, reader::kChunkBytes, T, T, {T}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    ASSERT_GE(::fcntl(feed_.get(), F_SETPIPE_SZ, 1 << 20), int(r.pieces * r.piece));
    feed(std::string(r.pieces * r.piece, 'x'));
    std::vector<bool> marks;  // read once the thread is joined
    std::atomic<int> releases = 0;
    Collector c;
    auto inner = c.sink();
    OutputRelease release;
    if (r.with_release) release = [&] { ++releases; };
    std::latch started(1);  // the reader may run before handle_ is set
    start(
        [&](std::span<const std::byte> chunk, bool more) {
          marks.push_back(more);
          inner(chunk, more);
          if (r.stop_at_first) {
            started.wait();
            handle_.stop->store(true);
          }
        },
        release);
    started.count_down();
    if (r.stop_at_first) {
      handle_.thread.join();
    } else {
      ASSERT_TRUE(c.wait_for(std::string(1, 'x'), r.pieces * r.piece - 1));
      end_and_join();
    }
    EXPECT_EQ(marks, r.marks);
    EXPECT_EQ(releases.load(), r.releases);
  }
}

// A child that asks for the cursor but never reads its input: once the
// input is full its replies are dropped, and its output keeps flowing.
TEST_F(PipeReader, FullInputDropsRepliesAndNeverStopsTheOutput) {
  Collector c;
  start(c.sink());
  constexpr std::size_t kPipeBytes = 1 << 16;
  // More replies than the reply pipe holds; the queries alone fit the feed pipe.
  const std::size_t queries = kPipeBytes / reader::CURSOR_REPLY.size() + 1000;
  std::string asked;
  for (std::size_t i = 0; i < queries; ++i) asked += "\x1b[6n";
  feed(asked);
  feed("still here");
  for (int i = 0; i < 3000 && handle_.bytes_read->load() < asked.size() + 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool through = handle_.bytes_read->load() == asked.size() + 10;
  // Drained either way, so a stuck reader can still be joined.
  std::string drained(kPipeBytes * 2, '\0');
  while (pending_replies() > 0) (void)::read(replies_.get(), drained.data(), drained.size());
  ASSERT_TRUE(through);
  EXPECT_EQ(handle_.queries_answered->load(), queries);

  // With room again, the next query is answered.
  feed("\x1b[6n");
  for (int i = 0; i < 3000 && pending_replies() < static_cast<int>(reader::CURSOR_REPLY.size()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pending_replies(), static_cast<int>(reader::CURSOR_REPLY.size()));
  end_and_join();
}

}  // namespace
}  // namespace qel
