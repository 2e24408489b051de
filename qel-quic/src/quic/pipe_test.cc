/*
 * Tests the in-memory byte pipe: pipe(ex, bound) returns two ends, each split into a reader and a
 * writer, and no direction may hold more than `bound` bytes. Each test runs one coroutine on a
 * Runtime through block_on. Tests where the writer would outgrow the bound spawn it into a
 * TaskSet, so the reader can drain while write_all waits. Together the tests check byte order in
 * both directions, waiting at the bound, end of stream after shutdown, failure once the other end
 * is gone, and how read_chunk joins and splits writes.
 */
#include "quic/pipe.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qel::quic {
namespace {

TEST(Pipe, CarriesBytesInOrderBothWays) {
  Runtime rt;
  auto ok = rt.block_on([](asio::any_io_executor ex) -> Task<bool> {
    // Each direction holds at most 16 bytes, so the 1000-byte write below can only finish while
    // this coroutine keeps reading.
    auto [a, b] = pipe(ex, 16);
    auto [ar, aw] = std::move(a).split();
    auto [br, bw] = std::move(b).split();
    std::vector<std::uint8_t> data(1000);
    std::iota(data.begin(), data.end(), 0);
    TaskSet<bool> set(ex);
    // Spawned rather than awaited here: awaiting write_all inline would stop at 16 bytes with
    // nobody reading.
    set.spawn([](PipeWriter w, std::vector<std::uint8_t> d) -> Task<bool> {
      bool written = (co_await w.write_all(d)).has_value();
      // Shutdown is what makes br.read return 0 and end the loop below; without it the loop would
      // wait for more bytes.
      w.shutdown();
      co_return written;
    }(std::move(aw), data));
    std::vector<std::uint8_t> got;
    std::uint8_t buf[7];
    for (;;) {
      auto n = co_await br.read(buf);
      // Either a failed read or a zero-length read ends the stream.
      if (!n || *n == 0) break;
      EXPECT_LE(*n, 7u);
      got.insert(got.end(), buf, buf + *n);
    }
    // The writer's result is tested below as `w && **w`: first that a result came back, then that
    // write_all succeeded.
    auto w = co_await set.next();
    // The other direction is independent.
    std::vector<std::uint8_t> back{9, 8, 7};
    // Three bytes fit in the 16-byte bound, so this write completes even though no reader is
    // running yet.
    bool back_ok = (co_await bw.write_all(back)).has_value();
    std::uint8_t three[3];
    auto n = co_await ar.read(three);
    co_return w && **w && got == data && back_ok && n && *n == 3 && three[0] == 9;
  }(rt.executor()));
  EXPECT_TRUE(ok);
}

TEST(Pipe, WriterWaitsAtTheBufferSizeAndShutdownEndsTheStream) {
  Runtime rt;
  auto reads = rt.block_on([](asio::any_io_executor ex) -> Task<std::vector<std::size_t>> {
    auto [a, b] = pipe(ex, 64);
    auto [ar, aw] = std::move(a).split();
    auto [br, bw] = std::move(b).split();
    auto wrote = std::make_shared<bool>(false);
    TaskSet<bool> set(ex);
    set.spawn([](PipeWriter w, std::shared_ptr<bool> flag) -> Task<bool> {
      std::vector<std::uint8_t> big(100, 1);
      bool ok = (co_await w.write_all(big)).has_value();
      *flag = true;
      w.shutdown();
      co_return ok;
    }(std::move(aw), wrote));
    std::vector<std::size_t> out;
    std::vector<std::uint8_t> buf(1000);
    // All 100 bytes do not fit in 64, so the writer is still inside write_all and the flag is
    // still false when this read returns.
    auto n = co_await br.read(buf);  // the writer filled the buffer and now waits
    out.push_back(n.value_or(999));
    // Records 0 here because write_all has not returned yet; 36 bytes are still pending.
    out.push_back(*wrote ? 1 : 0);
    while ((n = co_await br.read(buf)) && *n > 0) out.push_back(*n);
    out.push_back(n ? *n : 999);  // end of stream after shutdown
    out.push_back(*wrote ? 1 : 0);
    co_return out;
  }(rt.executor()));
  EXPECT_EQ(reads, (std::vector<std::size_t>{64, 0, 36, 0, 1}));
}

TEST(Pipe, WritingAfterTheReaderIsGoneFails) {
  Runtime rt;
  auto text = rt.block_on([](asio::any_io_executor ex) -> Task<std::string> {
    auto [a, b] = pipe(ex, 8);
    auto [ar, aw] = std::move(a).split();
    { auto [br, bw] = std::move(b).split(); }
    std::vector<std::uint8_t> one{1};
    // The inner block destroyed b's reader and writer, so this write gets the "pipe closed" error
    // rather than waiting.
    auto r = co_await aw.write_all(one);
    co_return r ? "ok" : r.error().text;
  }(rt.executor()));
  EXPECT_EQ(text, "pipe closed");
}

TEST(Pipe, ReadChunkHandsOverWhatWasWrittenWithinItsMax) {
  Runtime rt;
  auto sizes = rt.block_on([](asio::any_io_executor ex) -> Task<std::vector<std::size_t>> {
    // The bound of 65536 holds all 10008 bytes, so every write finishes before any read.
    auto [a, b] = pipe(ex, 65536);
    auto [ar, aw] = std::move(a).split();
    auto [br, bw] = std::move(b).split();
    std::vector<std::size_t> out;
    std::vector<std::uint8_t> small(3, 1), more(5, 2), big(5000, 3);
    // Small writes join one chunk; a big one stays whole; `max` splits.
    (void)co_await aw.write_all(small);
    (void)co_await aw.write_all(more);
    (void)co_await aw.write_all(big);
    (void)co_await aw.write_all(big);
    aw.shutdown();
    std::vector<std::uint8_t> all;
    // Traced: max 100 takes 3 + 5 = 8 bytes and stops before the 5000-byte write; max 10000 takes
    // that 5000 whole, without reaching into the next write; the two reads with max 4000 split the
    // second 5000 into 4000 and 1000.
    for (std::size_t max : {100u, 10000u, 4000u, 4000u}) {
      auto c = co_await br.read_chunk(max);
      // An error or an empty chunk ends the loop; an empty chunk means end of stream.
      if (!c || !*c) break;
      out.push_back((*c)->size());
      all.insert(all.end(), (*c)->begin(), (*c)->end());
    }
    auto end = co_await br.read_chunk(10);
    // Records 0 only if the stream ended cleanly with an empty chunk after shutdown.
    out.push_back(end && !*end ? 0 : 999);
    std::vector<std::uint8_t> want = small;
    want.insert(want.end(), more.begin(), more.end());
    want.insert(want.end(), big.begin(), big.end());
    want.insert(want.end(), big.begin(), big.end());
    out.push_back(all == want ? 1 : 0);
    co_return out;
  }(rt.executor()));
  // 8 joined bytes, then the first big write whole, then the second in two.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 5000, 4000, 1000, 0, 1}));
}

TEST(Pipe, TheBoundHoldsForWritesOfEverySize) {
  // A direction never holds more than its bound, however the bytes come.
  for (std::size_t piece : {1u, 7u, 4096u, 70000u}) {
    SCOPED_TRACE(piece);
    Runtime rt;
    auto got = rt.block_on([](asio::any_io_executor ex, std::size_t size) -> Task<std::size_t> {
      auto [a, b] = pipe(ex, 10000);
      auto [ar, aw] = std::move(a).split();
      auto [br, bw] = std::move(b).split();
      TaskSet<bool> set(ex);
      set.spawn([](PipeWriter w, std::size_t n) -> Task<bool> {
        std::vector<std::uint8_t> bytes(n, 5);
        // Stops at the first multiple of n that reaches 100000: 7 gives 14286 writes (100002
        // bytes), 4096 gives 25 (102400) and 70000 gives 2 (140000).
        for (std::size_t sent = 0; sent < 100000; sent += n) {
          if (!co_await w.write_all(bytes)) co_return false;
        }
        w.shutdown();
        co_return true;
      }(std::move(aw), size));
      std::size_t total = 0;
      for (;;) {
        auto c = co_await br.read_chunk(1u << 20);
        if (!c || !*c) break;
        // Returns 0, which cannot match the expected total, when any single chunk is larger than
        // the bound.
        if ((*c)->size() > 10000) co_return 0;
        total += (*c)->size();
      }
      co_return total;
    }(rt.executor(), piece));
    // The same rounding as the writer loop: 100000 rounded up to a multiple of piece.
    EXPECT_EQ(got, (100000 + piece - 1) / piece * piece);
  }
}

}  // namespace
}  // namespace qel::quic
