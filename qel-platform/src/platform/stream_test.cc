#include "platform/stream.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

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

TEST(Stream, WriteToClosedPeerIsAnErrorNotASignal) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair);
  pair->second = Stream();  // drop the only holder of the peer end
  auto r = pair->first.write_all(bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace qel::platform
