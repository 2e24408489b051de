#include "platform/stream.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {

using qel::testing::bytes;

TEST(Stream, ExactReadAcrossSmallWritesAndEarlyEnd) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  auto [a, b] = *pair;
  std::thread writer([a] {
    for (char c : std::string("hello")) ASSERT_TRUE(a.write_all(bytes(std::string(1, c))));
    a.shutdown_write();
  });
  std::byte buf[5];
  ASSERT_TRUE(b.read_exact(buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  auto more = b.read_exact(std::span(buf, 1));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, ErrorKind::UnexpectedEof);
  writer.join();
}

// The wait returns once a read would not block: for bytes, and for the end
// of the stream; and it leaves the bytes to the read.
TEST(Stream, WaitReadableReturnsForBytesAndForTheEnd) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  auto [a, b] = *pair;
  std::thread writer([a] {
    ASSERT_TRUE(a.write_all(bytes("x")));
  });
  b.wait_readable();
  writer.join();
  std::byte buf[2];
  auto got = b.read_some(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  a.shutdown_write();
  b.wait_readable();
  got = b.read_some(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST(Stream, WriteToClosedPeerIsAnErrorNotASignal) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  pair->second = Stream();  // drop the only holder of the peer end
  auto r = pair->first.write_all(bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

TEST(Stream, KindIsLearnedFromTheDescriptor) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(fd_kind(pair->first.fd()), FdKind::Socket);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_EQ(fd_kind(w.get()), FdKind::Other);
  EXPECT_EQ(fd_kind(-1), FdKind::Unknown);
  // A pipe written as a socket of unknown kind still gets its bytes.
  ASSERT_TRUE(write_all(w.get(), bytes("ab")));
  ASSERT_TRUE(write_all(w.get(), bytes("c"), FdKind::Other));
  std::byte buf[3];
  ASSERT_TRUE(read_exact(r.get(), buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
}

// More parts than one gathered call takes, and more bytes than the socket
// buffer holds, so the write is cut short and resumed inside a part.
TEST(Stream, GatheredWriteKeepsEveryPartInOrder) {
  struct Row {
    const char* name;
    bool socket;
  };
  for (const Row row : {Row{"socket", true}, Row{"pipe", false}}) {
    SCOPED_TRACE(row.name);
    Fd rd, wr;
    if (row.socket) {
      auto pair = stream_pair();
      ASSERT_TRUE(pair);
      rd.reset(::dup(pair->second.fd()));
      wr.reset(::dup(pair->first.fd()));
    } else {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      rd.reset(p[0]);
      wr.reset(p[1]);
    }
    std::vector<std::string> parts;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
      parts.push_back(std::string(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26)) + "|");
      if (i % 100 == 7) parts.emplace_back();  // empty parts are skipped
    }
    for (const auto& part : parts) expected += part;
    std::vector<std::span<const std::byte>> spans;
    for (const auto& part : parts) spans.push_back(bytes(part));
    std::string got;
    std::thread reader([&] {
      std::byte buf[4096];
      while (got.size() < expected.size()) {
        auto n = read_some(rd.get(), buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    ASSERT_TRUE(write_all_gathered(wr.get(), spans, row.socket ? FdKind::Socket : FdKind::Other));
    reader.join();
    EXPECT_EQ(got, expected);
  }
}

TEST(Stream, GatheredWriteToClosedPeerIsAnErrorNotASignal) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  pair->second = Stream();
  const std::string a = "x", b = "y";
  std::span<const std::byte> parts[] = {bytes(a), bytes(b)};
  auto r = pair->first.write_all_gathered(parts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace qel::platform
